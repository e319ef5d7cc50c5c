// The commands that go through the runner's automation FIFO, against the stand-in runner that
// answers the channel as the runner does: keys and text, guest commands and their exit codes,
// file copies, screenshots, suspend and resume, the tools record and the agent wait.
#include <sys/stat.h>

#include "core/cli/CLIStateFolder.h"
#include "core/library/VMStore.h"
#include "dravo/tests/DravoTestSupport.h"

namespace dravotest {
namespace {

class DravoChannelTest : public DravoTest {
 protected:
  std::string runner() const override { return FAKE_PIVLA_EXE; }
  std::string log(const std::string& vm) { return readFile(root_ / (vm + ".vm") / "pivla.log"); }
  bool logged(const std::string& vm, const std::string& text) {
    return eventually([&] { return log(vm).find(text) != std::string::npos; }, 10);
  }
  void startVM(const std::string& name, const proc::Environment& extra = {},
               const std::vector<std::string>& options = {"--window"},
               const std::map<std::string, std::string>& configEnv = {}) {
    makeVM(name, configEnv);
    std::vector<std::string> args{"start", name};
    args.insert(args.end(), options.begin(), options.end());
    Result r = dravo(args, extra);
    ASSERT_EQ(r.status, 0) << r.err;
    // The runner has its channel open.
    ASSERT_TRUE(eventually([&] { return fs::is_fifo(root_ / ".dravo/run" / (name + ".fifo")); }, 10));
  }
};

TEST_F(DravoChannelTest, KeysAndTypedTextReachTheRunnerAsTapLines) {
  startVM("k");
  Result keys = dravo({"send-keys", "k", "ctrl+alt+del", "enter", "--delay", "0"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_TRUE(logged("k", "[fake] tap 29+56+111\n[fake] tap 28\n")) << log("k");
  Result typed = dravo({"type", "k", "--enter", "ls", "-l"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(logged("k", "[fake] tap 38\n[fake] tap 31\n[fake] tap 57\n[fake] tap 12\n[fake] tap 38\n[fake] tap 28\n"))
      << log("k");
  ASSERT_EQ(dravo({"type", "k", "-l", "tr", "ı\\n"}).status, 0);
  EXPECT_TRUE(logged("k", "[fake] tap 23\n[fake] tap 28\n")) << log("k");
  EXPECT_EQ(dravo({"send-keys", "k", "f25"}).err, "dravo: bilinmeyen tuş adı: 'f25' (bkz. dravo send-keys --help)\n");
  EXPECT_EQ(dravo({"send-keys", "k", "a", "--delay", "70000"}).status, 2);
}

TEST_F(DravoChannelTest, VMsSharingOneDiskAreToldApartByTheirBundles) {
  // Three VMs over one disk image (the tool refuses to import them now; an older library may
  // hold them): only the started one runs, and stopping another one is refused instead of
  // ending the shared runner.
  const fs::path files = work_ / "shared";
  fs::create_directories(files);
  std::ofstream(files / "disk.img").flush();
  fs::resize_file(files / "disk.img", 64 << 20);
  for (const std::string name : {"a", "b", "c"}) {
    std::ofstream(files / ("vars-" + name + ".fd")).flush();
    kelto::VMStore(root_.string(), nullptr, kelto::VMStore::systemTrash())
        .importExisting(name, (files / "disk.img").string(), (files / ("vars-" + name + ".fd")).string(), 1, 512, {},
                        kelto::VMNetworkMode::none);
  }
  Result started = dravo({"start", "b", "--window"});
  ASSERT_EQ(started.status, 0) << started.err;
  Result list = dravo({"--json", "list"});
  EXPECT_TRUE(jq(list.out, "map({(.name): [.state, .pid]}) | add | .a == [\"stopped\", null] and "
                           ".c == [\"stopped\", null] and .b[0] == \"running\" and (.b[1] | type) == \"number\""))
      << list.out;
  for (const std::string other : {"a", "c"}) {
    Result stop = dravo({"stop", "--force", "-t", "5", other});
    EXPECT_EQ(stop.status, 4) << other << ": " << stop.err;
    EXPECT_EQ(stop.err, "dravo: " + other + " çalışmıyor\n");
    EXPECT_EQ(dravo({"send-keys", other, "enter"}).status, 4);
  }
  EXPECT_TRUE(jq(dravo({"--json", "status", "b"}).out, ".state == \"running\" and .automation == true"));
  // Only one runner writes the shared image at a time.
  const int32_t pid = std::atoi(sh("jq -r .pid <<'EOF'\n" + dravo({"--json", "status", "b"}).out + "\nEOF").out.c_str());
  Result second = dravo({"start", "a", "--window"});
  EXPECT_EQ(second.status, 4);
  EXPECT_EQ(second.err, "dravo: a başlatılamadı: disk kalıbı başka bir VM'de açık (b, pid " + std::to_string(pid) +
                            "): " + fs::canonical(files / "disk.img").string() + "\n");
  EXPECT_TRUE(jq(dravo({"--json", "list"}).out, "map(select(.state == \"running\")) | map(.name) == [\"b\"]"));
  EXPECT_EQ(dravo({"stop", "b"}).status, 0);
  Result after = dravo({"start", "a", "--window"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(dravo({"stop", "a"}).status, 0);
  EXPECT_TRUE(jq(dravo({"--json", "list"}).out, "all(.state == \"stopped\")"));
}

TEST_F(DravoChannelTest, StopSaysHowTheRunEnded) {
  // The runner's shutdown limit is 2 s, a stop waits as long: a guest that ignores the power button
  // is stopped by the runner at that moment, which the answer reports instead of a time-out.
  struct Case {
    std::string name;
    proc::Environment env;
    std::vector<std::string> options;
    int status;
    std::string out;
    std::string err;
  };
  const proc::Environment ignores{{"FAKE_GUEST_IGNORES_POWER", "1"}};
  const std::map<std::string, std::string> limit{{"HV_SHUTDOWN_TIMEOUT", "2"}};
  proc::Environment unsaved = ignores;
  unsaved["FAKE_VARS_SAVE_ERROR"] = "write /vars.fd: No space left on device";
  const std::vector<Case> cases{
      {"clean", {}, {}, 0, "clean kapatıldı\n", ""},
      {"ignored", ignores, {"-t", "2"}, 0,
       "ignored kapatıldı: konuk kapanma isteğine yanıt vermedi, VM zorla durduruldu\n", ""},
      {"forced", ignores, {"--force"}, 0, "forced zorla kapatıldı\n", ""},
      {"unsaved", unsaved, {"-t", "2"}, 1, "",
       "dravo: unsaved kapandı, ama UEFI değişkenleri kaydedilemedi (bu açılıştaki değişiklikleri kayboldu): "
       "write /vars.fd: No space left on device\n"},
  };
  for (const auto& c : cases) {
    startVM(c.name, c.env, {"--window"}, limit);
    std::vector<std::string> args{"stop", c.name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result stop = dravo(args);
    EXPECT_EQ(stop.status, c.status) << c.name << ": " << stop.err;
    EXPECT_EQ(stop.out, c.out) << c.name;
    EXPECT_EQ(stop.err, c.err) << c.name;
    EXPECT_TRUE(jq(dravo({"--json", "status", c.name}).out, ".state == \"stopped\"")) << c.name;
  }
  startVM("json", ignores, {"--window"}, limit);
  EXPECT_TRUE(jq(dravo({"--json", "stop", "json", "-t", "2"}).out, ".stopped == true and .forced == true"));
  // A wait shorter than the runner's limit ends first, as asked.
  startVM("short", ignores, {"--window"}, limit);
  Result early = dravo({"stop", "short", "-t", "0.5"});
  EXPECT_EQ(early.status, 5) << early.out;
  EXPECT_EQ(early.err, "dravo: short 0 sn içinde kapanmadı (zorla kapatmak için: dravo stop --force)\n");
}

TEST_F(DravoChannelTest, TheControlCenterOwnsARunOnlyWhenItsRecordChecksOut) {
  // A runner started by a parent process, with an owner record naming both: the status says
  // "app" only when that parent is a live kelto-app and the record names the VM's runner.
  struct Case {
    std::string name;
    std::string parentName;  // the parent's executable name
    bool recordNamesRunner;
    std::string owner;
  };
  const std::vector<Case> cases{
      {"owned", "kelto-app", true, "app"},
      {"impostor", "other-app", true, "other"},
      {"stale", "kelto-app", false, "other"},
  };
  for (const auto& c : cases) {
    const fs::path bundle = makeVM(c.name);
    const fs::path bin = work_ / ("bin-" + c.name);
    fs::create_directories(bin);
    fs::copy_file("/bin/sh", bin / c.parentName);
    const fs::path pidFile = work_ / (c.name + ".pid");
    proc::Spec spec;
    spec.executable = (bin / c.parentName).string();
    // The shell waits for the runner, so it stays the runner's parent.
    spec.arguments = {"-c", "\"$0\" & echo $! > \"$1\"; wait", FAKE_PIVLA_EXE, pidFile.string()};
    proc::Environment env = env_;
    env["HV_BUNDLE"] = bundle.string();
    const fs::path fifo = work_ / (c.name + ".fifo");
    env["HV_CONTROL"] = fifo.string();
    spec.environment = env;
    proc::Child parent = proc::Child::spawn(spec);
    // The runner has started once its channel exists.
    ASSERT_TRUE(eventually([&] { return !readFile(pidFile).empty() && fs::is_fifo(fifo); }, 10)) << c.name;
    const int32_t runnerPid = std::stoi(readFile(pidFile));
    const kelto::CLIAppOwnerRecord record{parent.pid(), c.recordNamesRunner ? runnerPid : runnerPid + 100000, 1};
    const kelto::CLIPaths paths(root_.string());
    fs::create_directories(paths.runDir());
    std::ofstream(paths.appOwnerFile(kelto::VMBundle::load(bundle.string()))) << record.line();

    Result status = dravo({"--json", "status", c.name});
    EXPECT_TRUE(jq(status.out, ".state == \"running\" and .owner == \"" + c.owner + "\""))
        << c.name << ": " << status.out;
    ::kill(runnerPid, SIGTERM);
    parent.wait();
  }
}

TEST_F(DravoChannelTest, GuestCommandsGiveTheGuestsExitCodeAndOutput) {
  startVM("g");
  EXPECT_EQ(dravo({"exec", "g", "exit", "3"}).status, 3);
  Result big = dravo({"--json", "exec", "g", "exit", "300"});
  EXPECT_EQ(big.status, 254);
  EXPECT_TRUE(jq(big.out, ".exitCode == 300 and .error == null")) << big.out;
  Result out = dravo({"exec", "g", "--", "hostname", "-f"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "ran: hostname\n");
  EXPECT_EQ(dravo({"run", "g", "dir", "/w"}).out, "ran: dir /w shell=cmd\n");
  EXPECT_EQ(dravo({"run", "-p", "g", "Get-Date"}).out, "ran: Get-Date shell=powershell\n");
  // The request files are gone once answered.
  EXPECT_TRUE(fs::is_empty(root_ / ".dravo/tmp"));

}

TEST_F(DravoChannelTest, FilesTravelBothWaysThroughTheTransferShare) {
  const fs::path guest = work_ / "guest";
  startVM("f", {{"FAKE_GUEST_DIR", guest.string()}});
  EXPECT_EQ(dravo({"copy-to", "f", "yok.txt", "C:\\x.txt"}).status, 3);
  std::ofstream(work_ / "note.txt") << "merhaba";
  Result to = dravo({"copy-to", "f", "note.txt", "C:\\Users\\Public\\note.txt"});
  ASSERT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(readFile(guest / "C/Users/Public/note.txt"), "merhaba");
  EXPECT_TRUE(fs::is_empty(root_ / ".dravo/transfer/f"));  // the staged copy is removed

  std::ofstream(guest / "C/rapor.log") << "günlük";
  Result from = dravo({"copy-from", "f", "C:\\rapor.log", "geri.log"});
  ASSERT_EQ(from.status, 0) << from.err;
  EXPECT_EQ(readFile(work_ / "geri.log"), "günlük");
  EXPECT_TRUE(fs::is_empty(root_ / ".dravo/transfer/f"));
  // A file the guest cannot find: the guest command's own code, nothing left behind.
  EXPECT_EQ(dravo({"copy-from", "f", "C:\\yok.log", "yok.log"}).status, 1);
  EXPECT_FALSE(fs::exists(work_ / "yok.log"));
  EXPECT_EQ(dravo({"copy-to", "f", "note.txt", "C:\\a\"b"}).status, 2);
  Result share = dravo({"copy-from", "f", "C:\\rapor.log", "x", "--share", "Yok"});
  EXPECT_EQ(share.status, 3);
  EXPECT_EQ(share.err, "dravo: paylaşılan klasör yok: Yok\n");
}

TEST_F(DravoChannelTest, AWindowedProgramIsARequestFileThatTheRunnerTakes) {
  makeVM("w");
  const fs::path requests = work_ / "requests";
  proc::Environment env{{"HV_EXE_REQUEST_DIR", requests.string()}};
  // Nobody takes it: the request stays queued and the wait times out.
  Result queued = dravo({"run", "w", "--gui", "-t", "0.5", "C:\\Windows\\notepad.exe", "a.txt"}, env);
  EXPECT_EQ(queued.status, 5);
  ASSERT_TRUE(fs::exists(requests));
  std::vector<fs::path> files(fs::directory_iterator(requests), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".exereq");
  std::string text = readFile(files[0]);
  EXPECT_TRUE(jq(text, ".vm == \"w\" and .macPath == \"C:\\\\Windows\\\\notepad.exe\" and .cmdline == \"a.txt\" and "
                       ".elevation == \"auto\" and .game == false"))
      << text;
  fs::remove(files[0]);
  // A runner that takes the request (here: a loop that deletes it) ends the wait with success.
  std::thread taker([&] {
    eventually([&] {
      for (const auto& e : fs::directory_iterator(requests)) {
        fs::remove(e.path());
        return true;
      }
      return false;
    }, 20);
  });
  Result taken = dravo({"run", "w", "--gui", "--elevate", "notepad.exe"}, env);
  taker.join();
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(dravo({"run", "w", "--elevate", "x"}).err, "dravo: run: --elevate yalnız --gui ile kullanılır\n");
}

TEST_F(DravoChannelTest, WithoutTheAgentGuestCommandsAreTransportFailures) {
  startVM("a", {{"FAKE_AGENT", "0"}});
  Result r = dravo({"exec", "a", "whoami"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "dravo: konuk ajanı bağlı değil (Windows açılıyor olabilir ya da Tavrin Araçları kurulu değil)\n");
  EXPECT_TRUE(jq(dravo({"--json", "status", "a"}).out, ".automation == true and .agent.ready == false"));
  Result wait = dravo({"restart", "a", "--wait-agent", "1"}, {{"FAKE_AGENT", "0"}});
  EXPECT_EQ(wait.status, 5);
  EXPECT_EQ(wait.err, "dravo: a: konuk ajanı 1 sn içinde hazır olmadı\n");
}

TEST_F(DravoChannelTest, AClosedChannelIsReported) {
  startVM("c");
  // A pipe that nobody reads is as closed as a missing one.
  fs::remove(root_ / ".dravo/run/c.fifo");
  ASSERT_EQ(::mkfifo((root_ / ".dravo/run/c.fifo").c_str(), 0600), 0);
  const std::string closed = "otomasyon kanalı kapalı (" + (root_ / ".dravo/run/c.fifo").string() +
                             "); VM'i dravo start ile başlatın\n";
  Result keys = dravo({"send-keys", "c", "enter"});
  EXPECT_EQ(keys.status, 6);
  EXPECT_EQ(keys.err, "dravo: " + closed);
  Result exec = dravo({"exec", "c", "whoami"});
  EXPECT_EQ(exec.status, 255);
  EXPECT_EQ(exec.err, "dravo: " + closed);
}

TEST_F(DravoChannelTest, ScreenshotsArePNGsOrTheRunnersReason) {
  startVM("s");
  Result shot = dravo({"screenshot", "s", "ekran.png"});
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(shot.out, (work_ / "ekran.png").string() + "\n");
  EXPECT_EQ(sh("pngcheck -q '" + (work_ / "ekran.png").string() + "'").status, 0);
  Result named = dravo({"--json", "capture", "s"});
  EXPECT_TRUE(jq(named.out, ".path | test(\"/s-[0-9_-]+\\\\.png$\")")) << named.out;

  dravo({"stop", "s"});
  ASSERT_EQ(dravo({"start", "s", "-H"}, {{"FAKE_SCREENSHOT_ERROR", "VM penceresi yok"}}).status, 0);
  Result refused = dravo({"screenshot", "s", "yok.png"});
  EXPECT_EQ(refused.status, 6);
  EXPECT_EQ(refused.err, "dravo: ekran görüntüsü alınamadı: VM penceresi yok\n");
  EXPECT_FALSE(fs::exists(work_ / "yok.png.error"));
  // A line break in the path would be a second command on the channel.
  Result smuggled = dravo({"screenshot", "s", "a.png\nsuspend /tmp/x"});
  EXPECT_EQ(smuggled.status, 2);
  EXPECT_EQ(log("s").find("suspend"), std::string::npos);
}

TEST_F(DravoChannelTest, SuspendSavesAndTheNextStartResumes) {
  startVM("z");
  Result suspend = dravo({"suspend", "z"});
  ASSERT_EQ(suspend.status, 0) << suspend.err;
  const fs::path dir = root_ / "z.vm/suspend.vmstate";
  EXPECT_TRUE(fs::exists(dir / "state.bin"));
  EXPECT_NE(dravo({"list"}).out.find("\nz   suspended  -"), std::string::npos) << dravo({"list"}).out;
  EXPECT_TRUE(jq(dravo({"--json", "status", "z"}).out, ".state == \"stopped\" and .suspended == true"));
  // The state the table shows is one the help lists, and the help's pointer leads to a file.
  EXPECT_NE(dravo({"status", "z"}).out.find("suspended"), std::string::npos);
  EXPECT_NE(dravo({"status", "--help"}).out.find("| suspended"), std::string::npos);
  const std::string suspendHelp = dravo({"suspend", "--help"}).out;
  ASSERT_NE(suspendHelp.find("(docs/SUSPEND.md)"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(KELTO_SOURCE_DIR "/docs/SUSPEND.md"));
  Result resume = dravo({"start", "z"});
  ASSERT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(resume.out.rfind("z askıdan sürdürülüyor", 0), 0u) << resume.out;
  EXPECT_TRUE(logged("z", "HV_RESUME=" + dir.string())) << log("z");
  // "start" came back once the runner had taken the saved state up, not before.
  EXPECT_FALSE(fs::exists(dir)) << log("z");
}

TEST_F(DravoChannelTest, ARefusedSuspendLeavesTheVMRunning) {
  startVM("r", {{"FAKE_SUSPEND_REFUSE", "3D açık: askı desteklenmiyor"}});
  Result r = dravo({"suspend", "r"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "dravo: r askıya alınamadı; VM çalışmaya devam ediyor: 3D açık: askı desteklenmiyor\n");
  EXPECT_TRUE(jq(dravo({"--json", "status", "r"}).out, ".state == \"running\""));
  EXPECT_FALSE(fs::exists(root_ / "r.vm/suspend.vmstate.error"));
}

TEST_F(DravoChannelTest, PauseStateIsTheRunnersWhoeverPaused) {
  startVM("w");
  // Another process (the window, the control centre) pauses and resumes through the runner.
  auto elsewhere = [&](const std::string& line) {
    std::ofstream(root_ / ".dravo/run/w.fifo") << line << "\n";
  };
  auto state = [&] {
    Result r = sh("DRAVO_ROOT='" + root_.string() + "' '" DRAVO_EXE "' --json status w | jq -r .state");
    return r.out;
  };
  elsewhere("pause");
  ASSERT_TRUE(eventually([&] { return state() == "paused\n"; }, 10)) << state();
  Result resume = dravo({"resume", "w"});
  ASSERT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(resume.out, "w sürdürüldü\n");
  EXPECT_EQ(state(), "running\n");

  ASSERT_EQ(dravo({"pause", "w"}).status, 0);
  EXPECT_EQ(state(), "paused\n");
  elsewhere("resume");
  ASSERT_TRUE(eventually([&] { return state() == "running\n"; }, 10)) << state();
  Result again = dravo({"pause", "w"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "w duraklatıldı\n");
  EXPECT_EQ(state(), "paused\n");
  EXPECT_EQ(dravo({"pause", "w"}).out, "w zaten duraklatılmış\n");
}

TEST_F(DravoChannelTest, APauseTheRunnerDoesNotCarryOutFails) {
  startVM("n", {{"FAKE_PAUSE_REFUSE", "1"}});
  Result r = dravo({"pause", "n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dravo: n duraklatılamadı: pivla konuğu duraklatmadı (VM henüz açılıyor ya da kapanıyor olabilir)\n");
  EXPECT_TRUE(jq(dravo({"--json", "status", "n"}).out, ".state == \"running\""));
  EXPECT_FALSE(fs::exists(root_ / ".dravo/run/n.paused"));
}

TEST_F(DravoChannelTest, ARunnerWithoutAPauseStateIsJudgedByTheToolsOwnPause) {
  startVM("o", {{"FAKE_NO_PAUSE_STATE", "1"}});
  ASSERT_EQ(dravo({"pause", "o"}).status, 0);
  EXPECT_TRUE(jq(dravo({"--json", "status", "o"}).out, ".state == \"paused\""));
  ASSERT_EQ(dravo({"resume", "o"}).status, 0);
  EXPECT_TRUE(logged("o", "[fake] resume\n"));
  EXPECT_TRUE(jq(dravo({"--json", "status", "o"}).out, ".state == \"running\""));
}

// The runner's refusal reaches the tool when the ".error" file beside the suspend folder cannot
// carry it: a bundle folder that refuses writes (read-only by its mode, or for root, which
// ignores modes, by a read-only bind mount) or a full disk that leaves the file empty. Without
// the reply pipe the first waits its whole time and the second says "bilinmeyen neden".
TEST_F(DravoChannelTest, ARefusalReachesTheToolWhereTheErrorFileCannotCarryIt) {
  const std::string why = "3D açık: askı desteklenmiyor";
  startVM("full", {{"FAKE_SUSPEND_REFUSE", why}, {"FAKE_SUSPEND_ERROR_EMPTY", "1"}});
  Result full = dravo({"suspend", "full"});
  EXPECT_EQ(full.status, 6) << full.err;
  EXPECT_EQ(full.err, "dravo: full askıya alınamadı; VM çalışmaya devam ediyor: " + why + "\n");
  EXPECT_FALSE(fs::exists(root_ / ".dravo/run/full.fifo.suspend-reply")) << "the pipe goes when the wait ends";
  EXPECT_TRUE(jq(dravo({"--json", "status", "full"}).out, ".state == \"running\""));

  startVM("ro", {{"FAKE_SUSPEND_REFUSE", why}});
  const fs::path bundle = root_ / "ro.vm";
  bool mounted = false;
  if (::geteuid() != 0) {
    fs::permissions(bundle, fs::perms::owner_read | fs::perms::owner_exec);
  } else if (sh("mount --bind '" + bundle.string() + "' '" + bundle.string() + "' && mount -o remount,bind,ro '" +
                bundle.string() + "'").status == 0) {
    mounted = true;
  } else {
    ::umount2(bundle.c_str(), MNT_DETACH);
    GTEST_SKIP() << "root here, and the machine refuses a read-only bind mount";
  }
  const bool refusesWrites = ::access(bundle.c_str(), W_OK) != 0;
  // The time-out is only a limit for a broken build, which would otherwise wait 300 s.
  Result r = dravo({"suspend", "ro", "-t", "120"});
  if (mounted) ::umount2(bundle.c_str(), MNT_DETACH);
  fs::permissions(bundle, fs::perms::owner_all);
  ASSERT_TRUE(refusesWrites) << "the bundle folder still takes writes";
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(r.err, "dravo: ro askıya alınamadı; VM çalışmaya devam ediyor: " + why + "\n");
  EXPECT_FALSE(fs::exists(bundle / "suspend.vmstate.error"));
}

TEST_F(DravoChannelTest, SoftPauseGoesThroughTheChannelAndToolsAndRestartWork) {
  startVM("p");
  ASSERT_EQ(dravo({"pause", "p"}).status, 0);
  EXPECT_TRUE(logged("p", "[fake] pause\n"));
  EXPECT_TRUE(fs::exists(root_ / ".dravo/run/p.paused"));
  EXPECT_TRUE(jq(dravo({"--json", "status", "p"}).out, ".state == \"paused\""));
  ASSERT_EQ(dravo({"resume", "p"}).status, 0);
  EXPECT_TRUE(logged("p", "[fake] resume\n"));
  EXPECT_FALSE(fs::exists(root_ / ".dravo/run/p.paused"));

  Result tools = dravo({"tools", "p"});
  EXPECT_EQ(tools.status, 0) << tools.err;
  EXPECT_EQ(tools.out, "action: none\nagent: true\nmessage: güncel\n");

  Result first = dravo({"--json", "status", "p"});
  Result restart = dravo({"restart", "p", "--wait-agent", "10"});
  ASSERT_EQ(restart.status, 0) << restart.err;
  Result second = dravo({"--json", "status", "p"});
  EXPECT_TRUE(jq(second.out, ".state == \"running\" and .agent.ready == true")) << second.out;
  EXPECT_NE(first.out, second.out);
}

}  // namespace
}  // namespace dravotest
