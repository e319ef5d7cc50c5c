// Every program of the system answers --help at once, with its usage on standard output and
// status 0; and the helpers that would wait on an alert nobody can see, when started without a
// display, print it and end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proc/Process.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with its input from the null device; a generous limit only catches a hang.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const proc::Environment& env) {
  proc::Spec spec;
  spec.executable = "/usr/bin/timeout";
  spec.arguments = {"120", program};
  spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
  spec.environment = env;
  spec.input = proc::Stream::nullDevice();
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  auto r = proc::runAndWait(spec);
  return {r.termination.reason == proc::Termination::Reason::exit ? r.termination.status : -1, r.output, r.error};
}

proc::Environment withoutDisplay() {
  proc::Environment env = proc::currentEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.erase(name);
  return env;
}

struct Program {
  const char* path;
  const char* name;  // how its usage names it
};

const Program kPrograms[] = {
    {PIVLA_EXE, "pivla"},           {DRAVO_EXE, "dravo"},
    {DRAVO_EFI_BOOT_EXE, "dravo-efi-boot"}, {KELTO_APP_EXE, "kelto-app"},
    {KELTO_NETD_EXE, "kelto-netd"}, {KELTO_EXE_EXE, "kelto-exe"},
    {KELTO_WINAPP_EXE, "kelto-winapp"},     {QL_HOST_EXE, "ql-host"},
};

TEST(ProgramHelpTest, EveryProgramAnswersHelpAtOnce) {
  for (const auto& p : kPrograms) {
    for (const char* flag : {"--help", "-h"}) {
      Outcome r = runProgram(p.path, {flag}, withoutDisplay());
      EXPECT_EQ(r.status, 0) << p.name << " " << flag << ": " << r.err;
      EXPECT_NE(r.out.find(p.name), std::string::npos) << p.name << " " << flag << ": " << r.out;
    }
  }
}

TEST(ProgramHelpTest, WithoutADisplayAnAlertIsPrintedAndTheProgramEnds) {
  struct Case {
    const char* path;
    std::string text;
  };
  const Case cases[] = {
      {KELTO_EXE_EXE, "kelto Windows Programları: Bir Windows programını (.exe, .msi) Finder'da çift tıklayın"},
      // The launcher outside a shim bundle has no manifest.
      {KELTO_WINAPP_EXE, "Kısayol bozuk: Bu Windows uygulaması kısayolunun bilgileri okunamadı."},
  };
  for (const auto& c : cases) {
    Outcome r = runProgram(c.path, {}, withoutDisplay());
    EXPECT_EQ(r.status, 0) << c.path << ": " << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.path << ": " << r.err;
  }
}

}  // namespace
