// The guest commands against the real runner with a Linux guest in it: Debian's arm64 kernel
// booted by the published firmware from a boot option, the fake guest agent on the agent port,
// the VM's shared folders mounted through virtio-fs, and a shell reading the USB keyboard. One VM
// is imported and started in an off-screen window once; each behaviour drives it only through
// "dravo" and looks at what the guest did: the serial console in the VM's log, files in
// the transfer folder, the agent's answers.
//
// The fake agent stands in for the Windows command interpreter (see its header): drive X: is the
// guest folder /win/x, the shares are mounted at /win/z.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/testing/ConsoleText.h"
#include "dravo/tests/DravoTestSupport.h"
#include "pivla/agent/tests/AgentGuest.h"
#include "pivla/tests/LinuxGuest.h"

namespace dravotest {
namespace {

constexpr const char* kVM = "debian";
constexpr const char* kCmdline = "console=ttyAMA0 panic=-1";
// What the guest's tools look like to the tools probe: installed, and the same version on the CD
// in drive E:, with the display driver's package present.
constexpr const char* kToolsVersion = "1.4.0";

// Shell lines of the guest's /init before the agent starts: the Windows drives, the shares, the
// tools folder and the tools CD.
std::string guestDrives() {
  return std::string("mkdir -p /win/c/Users/Public /win/z /win/e "
                     "'/win/c/Program Files/kelto/tools' "
                     "/win/c/Windows/System32/DriverStore/FileRepository/keltovd.inf_arm64_0f2a\n"
                     "mount -t virtiofs Mac /win/z || echo 'dravo-test: no shared folders'\n"
                     "echo ") +
         kToolsVersion + " > '/win/c/Program Files/kelto/tools/tools-version.txt'\n" +
         "echo ok > '/win/c/Program Files/kelto/tools/tools-state.txt'\n" + "echo " + kToolsVersion +
         " > /win/e/tools-version.txt\n";
}

class DravoGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "dravo-guest-XXXXXX").string();
    work_ = new fs::path(::mkdtemp(pattern.data()));
    fs::create_directories(*work_ / "home");
    env_ = new proc::Environment(proc::currentEnvironment());
    auto& env = *env_;
    env["DRAVO_ROOT"] = (*work_ / "lib").string();
    env["HOME"] = (*work_ / "home").string();
    env["XDG_DATA_HOME"] = (*work_ / "home/.local/share").string();
    env["XDG_CONFIG_HOME"] = (*work_ / "home/.config").string();
    env["KELTO_PIVLA"] = PIVLA_EXE;
    env["KELTO_FIRMWARE"] = pivla::testing::kUEFICode;
    env["QT_QPA_PLATFORM"] = "offscreen";

    const std::string files = (*work_ / "files").string();
    fs::create_directories(files);
    const std::string guest = linuxguest::guestFolder();
    pivla::testing::AgentInit init;
    init.moduleSets = {"usb", "fs"};
    init.beforeAgent = guestDrives();
    init.agentArgs = "--user-session";
    init.beforeShell = linuxguest::keyboardShellInit("/sys/bus/hid/drivers/hid-generic/*:*");
    pivla::testing::makeAgentInitramfs(guest, files, init);
    if (HasFatalFailure()) return;
    int status = 0;
    std::string made =
        linuxguest::makeBootDisk(files + "/disk.img", "128M", guest, files + "/initrd", kCmdline, &status);
    ASSERT_EQ(status, 0) << made;
    fs::copy_file(pivla::testing::kUEFIVars, files + "/vars.fd");
    // A boot option first in the order: the firmware starts the kernel at once.
    Result boot = sh(std::string("'" DRAVO_EFI_BOOT_EXE "' '") + files + "/vars.fd' '" + files +
                     "/disk.img' '\\kernel.efi' 'Debian (dravo)' 'initrd=\\initrd " + kCmdline + "'");
    ASSERT_EQ(boot.status, 0) << boot.out << boot.err;
    Result imported = dravo({"import", kVM, files + "/disk.img", files + "/vars.fd", "--memory", "1024", "--cpus", "2"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    auto bundle = kelto::VMBundle::load((*work_ / "lib" / (std::string(kVM) + ".vm")).string());
    bundle.config.extraEnv["HV_SHUTDOWN_TIMEOUT"] = "0";
    // The check after a resume comes soon, not after the usual 20 s.
    bundle.config.extraEnv["HV_RESUME_CHECK_SEC"] = "3";
    bundle.save();

    Result start = dravo({"start", kVM, "--window"});
    ASSERT_EQ(start.status, 0) << start.err;
    started_ = true;
    ASSERT_TRUE(eventually([] { return logHolds(linuxguest::kReady); }, 600)) << log();
    ASSERT_TRUE(eventually([] { return logHolds(linuxguest::kKeyboardPrompt); }, 120)) << log();
    ASSERT_TRUE(eventually([] { return log().find("[ajan] konuk ajanı hazır") != std::string::npos; }, 120))
        << log();
  }

  static void TearDownTestSuite() {
    if (started_) dravo({"stop", "--force", "-t", "30", kVM});
    std::error_code ec;
    fs::remove_all(*work_, ec);
    delete work_;
    delete env_;
  }

  void SetUp() override {
    if (!started_ || log().find("[ajan] konuk ajanı hazır") == std::string::npos)
      // A failure, not a skip: ctest counts any skipped test as not failed.
      GTEST_FAIL() << "the suite's VM did not come up (see the suite's set-up failure)";
  }

  static Result dravo(const std::vector<std::string>& args) {
    proc::Spec spec;
    spec.executable = DRAVO_EXE;
    spec.arguments = args;
    spec.environment = *env_;
    spec.workingDirectory = work_->string();
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::pipe();
    auto r = proc::runAndWait(spec);
    return {r.termination.reason == proc::Termination::Reason::exit ? r.termination.status : -1, r.output, r.error};
  }

  // The VM's log: the runner's lines and the guest's serial console.
  static std::string log() { return readFile(*work_ / "lib" / (std::string(kVM) + ".vm") / "pivla.log"); }
  // Whether the guest's console printed `text`, which the runner's own lines may have cut.
  static bool logHolds(const std::string& text) { return base::testing::findConsoleText(log(), text).found(); }
  static fs::path transferDir() { return *work_ / "lib/.dravo/transfer" / kVM; }

  // Waits until the log holds `text` after `from`; its position or npos.
  static size_t waitLog(const std::string& text, size_t from, double seconds = 60) {
    size_t at = std::string::npos;
    eventually([&] { return (at = base::testing::findConsoleText(log(), text, from).start) != std::string::npos; },
               seconds);
    return at;
  }

  bool jq(const std::string& json, const std::string& filter) const {
    fs::path file = *work_ / "jq-input.json";
    std::ofstream(file) << json;
    return sh("jq -e '" + filter + "' '" + file.string() + "' >/dev/null").status == 0;
  }

  // The behaviours, run one after the other on the one VM.
  void TypedTextAndSentKeysReachTheGuestsShell();
  void CopyToAndCopyFromCarryAFileThroughTheTransferShare();
  void RunGivesTheGuestShellsOutputAndExitCode();
  void RunGuiHandsAProgramInTheShareToTheGuest();
  void ToolsReportsWhatTheGuestsProbeFound();
  void AResumedGuestWhoseAgentAnswersRaisesNoAlarm();

  static fs::path* work_;
  static proc::Environment* env_;
  static bool started_;
};

fs::path* DravoGuestTest::work_ = nullptr;
proc::Environment* DravoGuestTest::env_ = nullptr;
bool DravoGuestTest::started_ = false;

void DravoGuestTest::TypedTextAndSentKeysReachTheGuestsShell() {
  size_t from = log().size();
  // The typed line holds the expression, only the shell's answer holds its value.
  Result typed = dravo({"type", "--enter", kVM, "echo ty-$((6*7))"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_NE(waitLog("ty-42", from), std::string::npos) << log().substr(from);

  // Text without Enter runs nothing until the keys end the line: a shifted chord and Enter.
  from = log().size();
  ASSERT_EQ(dravo({"type", kVM, "echo sk-$((6*7))-"}).status, 0);
  Result keys = dravo({"send-keys", kVM, "q", "shift+q", "enter"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_NE(waitLog("sk-42-qQ", from), std::string::npos) << log().substr(from);

  Result unknown = dravo({"send-keys", kVM, "shift+nokey"});
  EXPECT_EQ(unknown.status, 2) << unknown.err;
}

void DravoGuestTest::CopyToAndCopyFromCarryAFileThroughTheTransferShare() {
  // Every byte value, and more than one read of the guest's copy.
  const fs::path original = *work_ / "veri.bin";
  {
    std::mt19937 random(42);
    std::string bytes(300 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i < 256 ? i : random());
    std::ofstream(original, std::ios::binary) << bytes;
  }
  Result to = dravo({"copy-to", kVM, original.string(), "C:\\Users\\Public\\veri.bin"});
  ASSERT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(to.out, "        1 file(s) copied.\r\n");
  // The guest holds the same bytes.
  Result sum = dravo({"exec", kVM, "sha256sum", "/win/c/Users/Public/veri.bin"});
  ASSERT_EQ(sum.status, 0) << sum.err;
  Result hostSum = sh("sha256sum < '" + original.string() + "' | cut -c1-64");
  EXPECT_EQ(sum.out.substr(0, 64), hostSum.out.substr(0, 64));

  const fs::path back = *work_ / "geri.bin";
  Result from = dravo({"copy-from", kVM, "C:\\Users\\Public\\veri.bin", back.string()});
  ASSERT_EQ(from.status, 0) << from.err;
  EXPECT_EQ(sh("cmp '" + original.string() + "' '" + back.string() + "'").status, 0);
  // Into a folder: the guest file's name.
  fs::create_directories(*work_ / "gelen");
  ASSERT_EQ(dravo({"copy-from", kVM, "C:\\Users\\Public\\veri.bin", (*work_ / "gelen").string()}).status, 0);
  EXPECT_EQ(sh("cmp '" + original.string() + "' '" + (*work_ / "gelen/veri.bin").string() + "'").status, 0);

  // A guest file that does not exist: the guest's code and text, nothing written on the host.
  const fs::path none = *work_ / "yok.bin";
  Result missing = dravo({"copy-from", kVM, "C:\\Users\\Public\\yok.bin", none.string()});
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_NE(missing.err.find("The system cannot find the file specified."), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(none));
  // No staged copy is left behind in the share, whichever way the copy went.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(transferDir())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

void DravoGuestTest::RunGivesTheGuestShellsOutputAndExitCode() {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
  };
  for (const Case& c : {Case{{"echo", "run-$((40+2))"}, 0, "run-42\n"}, Case{{"exit", "7"}, 7, ""},
                        Case{{"echo", "err", ">&2;", "exit", "3"}, 3, ""}}) {
    std::vector<std::string> args{"run", kVM};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Result r = dravo(args);
    EXPECT_EQ(r.status, c.status) << c.words[0] << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
  }
  // The working folder is a guest path, and the JSON answer carries the whole result.
  Result json = dravo({"--json", "run", "--cwd", "C:\\Users\\Public", kVM, "pwd"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(jq(json.out, ".exitCode == 0 and .stdout == \"/win/c/Users/Public\\n\"")) << json.out;
}

void DravoGuestTest::RunGuiHandsAProgramInTheShareToTheGuest() {
  // The "program" writes its argument beside itself, which the host then sees in the share.
  const fs::path program = transferDir() / "oyun.exe";
  std::ofstream(program) << "echo \"koştu $1\" > \"$(dirname \"$0\")/sonuç.txt\"\nexit 5\n";
  const size_t from = log().size();
  Result run = dravo({"run", "--gui", kVM, program.string(), "seviye-3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kVM) + ": program açılıyor: " + program.string() + "\n");
  EXPECT_TRUE(eventually([&] { return readFile(transferDir() / "sonuç.txt") == "koştu seviye-3\n"; }, 60))
      << log().substr(from);
  EXPECT_NE(waitLog("[exe] run-exe #", from), std::string::npos) << log().substr(from);
  // The agent's answers reach the runner: the program started, then ended with its code.
  EXPECT_NE(waitLog(" started pid=", from), std::string::npos) << log().substr(from);
  const size_t exited = waitLog(" exited pid=", from);
  ASSERT_NE(exited, std::string::npos) << log().substr(from);
  const std::string line = log().substr(exited, log().find('\n', exited) - exited);
  EXPECT_NE(line.find(" kod=5"), std::string::npos) << line;
  fs::remove(program);
  fs::remove(transferDir() / "sonuç.txt");
}

void DravoGuestTest::ToolsReportsWhatTheGuestsProbeFound() {
  Result json = dravo({"--json", "tools", kVM});
  ASSERT_EQ(json.status, 0) << json.err << json.out;
  EXPECT_TRUE(jq(json.out, ".agent == true and .installed == \"1.4.0\" and .state == \"ok\" and .cdDrive == \"E:\" "
                           "and .cdVersion == \"1.4.0\" and .vdisplay == true and .action == \"none\""))
      << json.out;
  Result text = dravo({"tools", kVM, "status"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("installed: 1.4.0\n"), std::string::npos) << text.out;
  EXPECT_EQ(dravo({"tools", kVM, "repair"}).status, 2);
}

// Suspended and resumed, the guest is checked: its agent, quiet since the resume, is pinged and
// answers, so the check finds nothing wrong and no warning is shown. The resumed run is told its
// guest is Linux, as an imported Linux disk is: then no tools check talks to the agent, and only
// the ping can hear it.
void DravoGuestTest::AResumedGuestWhoseAgentAnswersRaisesNoAlarm() {
  Result suspend = dravo({"suspend", kVM});
  ASSERT_EQ(suspend.status, 0) << suspend.err << log();
  auto bundle = kelto::VMBundle::load((*work_ / "lib" / (std::string(kVM) + ".vm")).string());
  bundle.config.extraEnv["HV_GUEST_OS"] = "linux";
  bundle.save();
  const size_t from = log().size();
  Result resume = dravo({"start", kVM, "--window"});
  ASSERT_EQ(resume.status, 0) << resume.err << log().substr(from);
  const size_t checked = waitLog("devam denetimi", from, 180);
  ASSERT_NE(checked, std::string::npos) << log().substr(from);
  const std::string line = log().substr(checked, log().find('\n', checked) - checked);
  EXPECT_NE(line.find("devam denetimi: tamam (ajan yanıt verdi"), std::string::npos) << log().substr(from);
  EXPECT_EQ(log().find("konuk yanıt vermiyor", from), std::string::npos) << log().substr(from);
  // The guest's agent is there for what comes next.
  ASSERT_TRUE(eventually([&] { return log().find("[ajan] konuk ajanı hazır", from) != std::string::npos; }, 60))
      << log().substr(from);
}

// Under ctest every test is a process of its own, so the VM boots once for all the behaviours.
TEST_F(DravoGuestTest, GuestCommandsReachTheRunningGuest) {
  {
    SCOPED_TRACE("TypedTextAndSentKeysReachTheGuestsShell");
    TypedTextAndSentKeysReachTheGuestsShell();
  }
  {
    SCOPED_TRACE("CopyToAndCopyFromCarryAFileThroughTheTransferShare");
    CopyToAndCopyFromCarryAFileThroughTheTransferShare();
  }
  {
    SCOPED_TRACE("RunGivesTheGuestShellsOutputAndExitCode");
    RunGivesTheGuestShellsOutputAndExitCode();
  }
  {
    SCOPED_TRACE("RunGuiHandsAProgramInTheShareToTheGuest");
    RunGuiHandsAProgramInTheShareToTheGuest();
  }
  {
    SCOPED_TRACE("ToolsReportsWhatTheGuestsProbeFound");
    ToolsReportsWhatTheGuestsProbeFound();
  }
  {
    SCOPED_TRACE("AResumedGuestWhoseAgentAnswersRaisesNoAlarm");
    AResumedGuestWhoseAgentAnswersRaisesNoAlarm();
  }
}

}  // namespace
}  // namespace dravotest
