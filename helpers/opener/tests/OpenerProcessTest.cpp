// kelto-exe as a process: a Windows program opened through the application registry reaches a
// running runner's request folder; for a stopped VM the opener, hearing no answer to its start
// request, starts the control-center application with "--start-vm".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "platform/proc/Process.h"
#include "platform/workspace/Workspace.h"
#include "vmm/integration/ExeRunRequest.h"
#include "vmm/integration/ExeVMRecord.h"
#include "helpers/opener/tests/ReadFile.h"

namespace {

namespace fs = std::filesystem;
using namespace davoz;

using keltoopener::testfiles::slurp;

// Waits in real time for a condition another process brings about; the limit is generous.
bool eventually(const std::function<bool()>& done, double seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

class OpenerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() + "/home";
    requests = dir.path() + "/exe-run";
    fs::create_directories(home);
    // Set in the test process itself, because both the Workspace used below and the opener runs,
    // whose specs carry no environment of their own, depend on it. Each set-up overwrites the
    // values with its own scratch folder.
    for (auto& [k, v] : std::map<std::string, std::string>{{"HOME", home},
                                                           {"HV_EXE_REQUEST_DIR", requests},
                                                           {"KELTO_APP_REGISTRY_DIR", dir.path() + "/registry"},
                                                           {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                                           {"QT_QPA_PLATFORM", "offscreen"}})
      ::setenv(k.c_str(), v.c_str(), 1);
    // No session bus: a start request goes unheard and the opener falls back to starting the
    // control-center application itself.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("KELTO_EXE_NATIVE");
    program = dir.path() + "/Games/My Game.exe";
    fs::create_directories(fs::path(program).parent_path());
    std::ofstream(program) << "MZ";
  }
  void TearDown() override {
    // The guard matters: runner stays -1 until a test starts the fake, and kill with -1 signals
    // every process this user may signal. The wait afterwards reaps the child.
    if (runner > 0) {
      ::kill(runner, SIGKILL);
      ::waitpid(runner, nullptr, 0);
    }
  }

  // A process whose name begins with "pivla", as a runner's does.
  pid_t startFakeRunner() {
    // The program is copied, not just given another argv[0], because the system takes a process's
    // name and executable path from the file. Its 120 seconds outlast the 60 second default wait
    // in eventually.
    const std::string fake = dir.path() + "/pivla";
    fs::copy_file("/bin/sleep", fake);
    runner = ::fork();
    if (runner == 0) {
      ::execl(fake.c_str(), "pivla", "120", nullptr);
      // Reached only when exec fails; _exit ends the forked copy without running the test
      // program's exit handlers a second time.
      _exit(127);
    }
    return runner;
  }
  void writeRecord(const ExeVMRecord& r) {
    fs::create_directories(requests);
    std::ofstream(requests + "/" + ExeVMRecord::fileName(r.name)) << r.toJSON().dump();
  }
  // Reads the folder afresh at each call, so it can be polled; a file that cannot be read as a
  // request is skipped and not counted.
  std::vector<ExeRunRequest> written() {
    std::vector<ExeRunRequest> out;
    for (const auto& f : ExeRunRequest::pendingFiles(requests))
      if (auto r = ExeRunRequest::readFile(f)) out.push_back(*r);
    return out;
  }
  int runOpener(const std::vector<std::string>& args, std::optional<std::string> cwd = std::nullopt) {
    proc::Spec spec;
    spec.executable = KELTO_EXE;
    spec.arguments = args;
    spec.workingDirectory = cwd;
    auto result = proc::runAndWait(spec);
    return result.termination.code();
  }

  base::testing::ScratchDir dir{"opener"};
  std::string home, requests, program;
  pid_t runner = -1;
};

TEST_F(OpenerProcessTest, AProgramOpenedThroughTheRegistryReachesTheRunningRunner) {
  ASSERT_EQ(runOpener({"--install-handler", dir.path() + "/Applications"}), 0);
  ASSERT_EQ(runOpener({"--set-default"}), 0);
  ASSERT_EQ(runOpener({"--is-default"}), 0);
  // The record must be in place before the program is opened; it carries the live fake's process
  // id and names no control application.
  ExeVMRecord record{"Win 11", dir.path() + "/Win 11.vm", std::nullopt, startFakeRunner(), 1700000000, false};
  writeRecord(record);

  auto ws = workspace::Workspace::shared();
  ASSERT_TRUE(ws->openURL(program));
  // The opener may still be at work when openURL returns, so the request is polled for; the size
  // check also guards the front() below.
  ASSERT_TRUE(eventually([&] { return written().size() == 1; }));
  const auto request = written().front();
  EXPECT_EQ(request.vm, "Win 11");
  EXPECT_EQ(request.bundlePath, record.bundlePath);
  EXPECT_EQ(request.macPath, program);
  EXPECT_EQ(request.elevation, ExeElevation::automatic);
}

TEST_F(OpenerProcessTest, AStoppedVMIsStartedThroughTheControlApplication) {
  // The control-center application: records how it was started.
  const std::string control = dir.path() + "/tavrin-control";
  std::ofstream(control) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << dir.path() << "/started\"\n";
  fs::permissions(control, fs::perms(0755));
  // Process 1 exists but is no runner, so the VM counts as stopped. The last field, true here, is
  // what the game check below rests on.
  ExeVMRecord record{"Win 11", dir.path() + "/Win 11.vm", control, 1, 1700000000, true};
  writeRecord(record);

  EXPECT_EQ(runOpener({program}), 0);
  // No polling is needed: the opener leaves the request before it exits, and runOpener returns
  // only after that exit.
  ASSERT_EQ(written().size(), 1u);
  EXPECT_TRUE(written().front().game) << "game mode on and not an installer";
  // The script's redirection creates the file before the loop has written to it, so existence is
  // awaited first and the full content after it.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() + "/started"); }));
  EXPECT_TRUE(eventually([&] { return slurp(dir.path() + "/started") == "--start-vm\n" + *record.bundlePath + "\n"; }))
      << slurp(dir.path() + "/started");
}

TEST_F(OpenerProcessTest, AProgramNamedRelativeToTheShellsFolderIsOpened) {
  ExeVMRecord record{"Win 11", dir.path() + "/Win 11.vm", std::nullopt, startFakeRunner(), 1700000000, false};
  writeRecord(record);
  // The bare name means something only in the folder given here; the request must carry the full
  // path, which the comparison with program checks.
  EXPECT_EQ(runOpener({"My Game.exe"}, dir.path() + "/Games"), 0);
  ASSERT_TRUE(eventually([&] { return written().size() == 1; }));
  EXPECT_EQ(written().front().macPath, program);
}

}  // namespace
