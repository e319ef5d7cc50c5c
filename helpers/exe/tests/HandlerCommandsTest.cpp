// The handler commands' layer over a bundle that records what it was asked.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/testing/ScratchDir.h"
#include "helpers/exe/ExeCommandLine.h"
#include "platform/workspace/ApplicationRegistry.h"
#include "platform/workspace/PropertyListXML.h"
#include "helpers/exe/tests/ReadText.h"

using namespace keltoexe;

namespace {

// Stands in for the real bundle so the commands can be tested without touching disk or registry.
// Calls that would change something are logged in order, and the public fields choose what each
// one answers.
class RecordingBundle : public HandlerBundle {
 public:
  std::string bundleID() const override { return "com.kelto.exe"; }
  // This is the path of the bundle itself; the command passes its parent, /home/u/Applications, to
  // install().
  std::string defaultLocation() const override { return "/home/u/Applications/kelto Windows Programları.app"; }
  Installed install(const std::string& binary, const std::string& folder) override {
    // Logged before the throw, so a failed install still counts as one call.
    calls.push_back("install " + binary + " " + folder);
    if (failInstall) throw std::runtime_error("geçersiz ikili: " + binary);
    return {folder + "/kelto Windows Programları.app", changed};
  }
  int32_t registerBundle(const std::string& bundle) override {
    calls.push_back("register " + bundle);
    return registerStatus;
  }
  std::vector<std::string> makeDefaultHandler() override {
    calls.push_back("default");
    return failedTypes;
  }
  // Not logged, because it is a query; an empty log then proves that a command changed nothing.
  bool isDefaultHandler() override { return isDefault; }

  std::vector<std::string> calls;
  bool failInstall = false;
  bool changed = true;
  int32_t registerStatus = 0;
  std::vector<std::string> failedTypes;
  bool isDefault = false;
};

// A status of -1 means there was no exit status to report: runCommandLine() returned none, or the
// child process did not exit normally.
struct Outcome {
  int status;
  std::string out, err;
};

// Passing nullopt as exe plays a program that cannot find its own path.
Outcome run(const std::vector<std::string>& args, std::shared_ptr<HandlerBundle> bundle,
        std::optional<std::string> exe = "/opt/kelto/kelto-exe") {
  std::ostringstream out, err;
  // The bundle is shared, so a test that keeps its own pointer can read the log after the command
  // has run.
  CommandEnvironment env{out, err, std::move(bundle), [exe] { return exe; }};
  auto status = runCommandLine(args, env);
  return {status.value_or(-1), out.str(), err.str()};
}

}  // namespace

TEST(HandlerCommands, InstallIntoTheDefaultOrGivenFolder) {
  auto b = std::make_shared<RecordingBundle>();
  Outcome r = run({"--install-handler"}, b);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kuruldu: /home/u/Applications/kelto Windows Programları.app (LSRegisterURL 0)\n");
  EXPECT_EQ(b->calls, (std::vector<std::string>{"install /opt/kelto/kelto-exe /home/u/Applications",
                                                "register /home/u/Applications/kelto Windows Programları.app"}));

  b->calls.clear();
  b->changed = false;
  // A registration status other than 0 is printed but does not fail the command: the exit status
  // below is still 0.
  b->registerStatus = -10814;
  // No shell takes part here, so the command itself has to expand ~ from HOME: ~/Uygulamalar
  // becomes /home/tester/Uygulamalar.
  setenv("HOME", "/home/tester", 1);
  r = run({"--install-handler", "~/Uygulamalar"}, b);
  EXPECT_EQ(r.out, "güncel: /home/tester/Uygulamalar/kelto Windows Programları.app (LSRegisterURL -10814)\n");
  EXPECT_EQ(r.status, 0);
  // --quiet stands before the folder and must not be mistaken for it.
  EXPECT_EQ(run({"--install-handler", "--quiet", "/x"}, b).out, "");
}

TEST(HandlerCommands, Failures) {
  auto b = std::make_shared<RecordingBundle>();
  b->failInstall = true;
  Outcome r = run({"--set-default"}, b);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hata: geçersiz ikili: /opt/kelto/kelto-exe\n");
  // The single call is the install that threw; --set-default stops there and neither registers nor
  // claims.
  EXPECT_EQ(b->calls.size(), 1u) << "nothing registered";

  // Without its own executable the command ends quietly.
  r = run({"--install-handler"}, b, std::nullopt);
  // failInstall is still set, yet no error text appears; the exit status is the sole sign of
  // failure.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(HandlerCommands, SetDefault) {
  auto b = std::make_shared<RecordingBundle>();
  Outcome r = run({"--set-default"}, b);
  EXPECT_EQ(r.status, 0);
  // --set-default does the work of --install-handler first, so its output starts with the same
  // line.
  EXPECT_EQ(r.out,
            "kuruldu: /home/u/Applications/kelto Windows Programları.app (LSRegisterURL 0)\n"
            "varsayılan uygulama: com.kelto.exe\n");
  EXPECT_EQ(b->calls.back(), "default");

  // Failed claims do not undo the installation: its line still goes to standard output, while the
  // refused types go to standard error as a quoted list and the status becomes 1.
  b->failedTypes = {"com.microsoft.windows-executable", "com.microsoft.msi-installer"};
  r = run({"--set-default"}, b);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kuruldu: /home/u/Applications/kelto Windows Programları.app (LSRegisterURL 0)\n");
  EXPECT_EQ(r.err, "hata: varsayılan yapılamadı: [\"com.microsoft.windows-executable\", \"com.microsoft.msi-installer\"]\n");
  // --quiet drops the installation line but leaves the failing status as it was.
  r = run({"--set-default", "--quiet"}, b);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST(HandlerCommands, IsDefaultPrintsNothing) {
  auto b = std::make_shared<RecordingBundle>();
  for (bool isDefault : {true, false}) {
    b->isDefault = isDefault;
    Outcome r = run({"--is-default"}, b);
    // The answer is given by the exit status alone, 0 for yes and 1 for no, which suits shell
    // conditions.
    EXPECT_EQ(r.status, isDefault ? 0 : 1);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_TRUE(b->calls.empty());
}

namespace {

using keltoexe::testfiles::readText;

// The opener program itself, in a process of its own with the environment of this one.
Outcome runProgram(const std::string& args, const base::testing::ScratchDir& io) {
  // The program path is quoted for the shell, while args is left bare so that "--set-default
  // --quiet" splits into two arguments. Redirection truncates both files, so one directory serves
  // several runs in turn.
  std::string cmd = std::string("'") + KELTO_EXE + "' " + args + " >" + (io / "out") + " 2>" + (io / "err");
  int st = std::system(cmd.c_str());
  // system() returns a wait status, not the exit code, so it has to be unpacked with the wait
  // macros.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readText(io / "out"), readText(io / "err")};
}

}  // namespace

TEST(HandlerCommands, TheProgramAndThisProcessShareTheRegistry) {
  base::testing::ScratchDir dir("exe-handler-commands");
  setenv("HOME", (dir / "home").c_str(), 1);
  // Set before the first run, because the child inherits the environment as it is when started. It
  // names the same directory as the registry object below, which is how the two processes meet.
  setenv("KELTO_APP_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  workspace::ApplicationRegistry registry(dir / "registry");
  const std::string bundle = dir / "home/Applications/kelto Windows Programları.app";

  // Nothing has been claimed in this new registry yet, so the answer is no.
  EXPECT_EQ(runProgram("--is-default", dir).status, 1);
  Outcome r = runProgram("--set-default", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kuruldu: " + bundle + " (LSRegisterURL 0)\nvarsayılan uygulama: com.kelto.exe\n");
  // The registry object was created before the child wrote its claims, so these lookups show that
  // it picks up later changes made by another process.
  for (const char* uti : {"com.microsoft.windows-executable", "com.microsoft.windows-installer",
                          "com.microsoft.windows-shortcut", "com.microsoft.windows-batch"})
    EXPECT_EQ(registry.defaultHandlerForContentType(uti), "com.kelto.exe") << uti;
  EXPECT_EQ(runProgram("--is-default", dir).status, 0);

  // This process hands one type to another application; the program sees it.
  std::string other = dir / "Other.app";
  std::filesystem::create_directories(other + "/Contents");
  std::ofstream(other + "/Contents/Info.plist")
      << workspace::propertyListXML({{"CFBundleIdentifier", "org.example.wine"}});
  ASSERT_EQ(registry.registerURL(other, true), 0);
  // One type of the four is enough to turn the program's next answer to no.
  ASSERT_EQ(registry.setDefaultHandlerForContentType("com.microsoft.windows-installer", "org.example.wine"), 0);
  r = runProgram("--is-default", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");

  // Installing again finds the bundle current and takes the type back.
  r = runProgram("--set-default --quiet", dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(registry.defaultHandlerForContentType("com.microsoft.windows-installer"), "com.kelto.exe");
  // The bundle has been in place since the first --set-default, so the command reports it as
  // current instead of installed.
  EXPECT_EQ(runProgram("--install-handler", dir).out, "güncel: " + bundle + " (LSRegisterURL 0)\n");
}

// An argument that is none of the commands, such as the process serial number a launch by the
// system may add, starts the opener application; it is not taken as a file. Without a display
// the application's launch hint goes to standard error and the program ends by itself.
TEST(HandlerCommands, AnyOtherArgumentStartsTheApplication) {
  base::testing::ScratchDir dir("exe-other-argument");
  setenv("HOME", (dir / "home").c_str(), 1);
  // The display variables are removed for this command alone, so the test behaves the same on a
  // desktop. If the program hangs, timeout ends it and returns 124, which fails the check for 0.
  const std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 '") +
                          KELTO_EXE + "' -psn_0_12345 </dev/null >" + (dir / "out") + " 2>" + (dir / "err");
  const int st = std::system(cmd.c_str());
  // WEXITSTATUS has a meaning only after a normal exit, so this check has to pass first.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << readText(dir / "err");
  EXPECT_NE(readText(dir / "err").find("kelto Windows Programları: Bir Windows programını (.exe, .msi)"),
            std::string::npos)
      << readText(dir / "err");
  // The usage text must be absent: an unknown argument is not treated as a command line error.
  EXPECT_EQ(readText(dir / "err").find("Kullanım:"), std::string::npos);
}

// Without a display nobody could answer the route question: it is printed and counts as
// dismissed, so the program goes to the VM (here there is none) and the program ends.
TEST(HandlerCommands, WithoutADisplayTheRouteQuestionIsPrintedAndDismissed) {
  base::testing::ScratchDir dir("exe-no-display-route");
  // HOME and the other settings are given on the command line, so this process's own environment
  // stays unchanged. KELTO_EXE_NATIVE points to /bin/true, and its file name is the "true" offered
  // as the route without a VM in the question below.
  const std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME='") +
                          (dir / "home") + "' HV_EXE_REQUEST_DIR='" + (dir / "exe-run") +
                          "' KELTO_EXE_NATIVE=/bin/true timeout 30 '" + KELTO_EXE + "' /games/game.exe </dev/null >" +
                          (dir / "out") + " 2>" + (dir / "err");
  const int st = std::system(cmd.c_str());
  const std::string err = readText(dir / "err");
  ASSERT_TRUE(WIFEXITED(st));
  // Finding no VM is reported as text on standard error; the exit status is still 0.
  EXPECT_EQ(WEXITSTATUS(st), 0) << err;
  // The question shows the bare file name, so /games/game.exe appears as game.exe between curly
  // quotes.
  EXPECT_NE(err.find("\u201Cgame.exe\u201D nerede açılsın?: Windows VM'i en geniş uyumluluğu verir; true VM açmadan"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Windows programı açılamadı: Windows VM'i bulunamadı"), std::string::npos) << err;
}
