// The runner controller against a fake runner process: the launch contract (arguments, standard
// streams, log header, environment layers), relaunch after a guest reset and the quick-run
// limit, a refused resume, stop, restart, pause, force stop, suspend and the outside-user scan.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "core/library/KeltoCoreError.h"
#include "core/library/tests/LibraryTestSupport.h"
#include "platform/proc/Process.h"
#include "core/runner-control/GPU3DGuard.h"
#include "core/runner-control/ProcessQueries.h"
#include "core/runner-control/VMRunner.h"
#include "core/runner-control/tests/RunnerTestSupport.h"
#include "platform/runloop/TestLoop.h"

extern char** environ;

namespace kelto {
namespace {

using namespace rctest;
using Kind = RunnerProcessState;
using std::chrono::seconds;

// Two clocks meet in this fixture. The runner's timers and clock follow the TestLoop's virtual
// time, while the fake runner is a real process that needs real time to start, write its files and
// die. Tests wait with until for state changes and with settleUntil for files or process states.
class VMRunnerTest : public ::testing::Test {
 protected:
  // Planted in the test process's own environment, so that a launch that copied HV_ variables
  // through would show it in the fake's recorded environment.
  void SetUp() override { ::setenv("HV_FROM_APP", "leak", 1); }
  void TearDown() override {
    // Whatever a failed test left running goes.
    if (runner && runner->state().ownPid()) ::kill(*runner->state().ownPid(), SIGKILL);
    // The loop has to run on after the kill, because the runner drops its pid when the loop
    // delivers the process's end.
    if (runner) loop.runUntil([&] { return !runner->state().ownPid(); }, 30);
    ::unsetenv("HV_FROM_APP");
  }

  // The runner is built from store.bundle as it stands at this call, so tests edit the
  // configuration first. The tools ISO is switched off by default, and each onChange appends the
  // state kind to states.
  std::shared_ptr<VMRunner> make(std::optional<std::string> firmware = std::nullopt) {
    runner = VMRunner::make(store.bundle, store.pivla, firmware);
    // Wall time is a fixed base plus loop time plus extra. Raising extra makes a run look longer
    // without advancing the loop or firing its timers.
    runner->clock = [this] { return base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                              std::chrono::duration<double>(loop.now() + extra)); };
    runner->toolsISOProvider = [] { return std::nullopt; };
    runner->onChange = [this] { states.push_back(runner->state().kind); };
    return runner;
  }
  // Waits in real time for something the fake does outside the loop's view (a file it writes).
  bool settleUntil(const std::function<bool()>& done, double realSeconds = 120) {
    // The limit is in real seconds, since the loop's virtual clock says nothing about how long the
    // fake process needs.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    while (std::chrono::steady_clock::now() < end) {
      loop.runUntilIdle();
      // A relaunch is due one second of loop time later.
      if (runner && runner->state().kind == Kind::restarting) loop.advance(VMRunner::relaunchDelay);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, so a condition that became true during the final sleep still counts.
    return done();
  }
  // The limit here is virtual seconds, unlike settleUntil, so a relaunch delay passes without a
  // real wait.
  bool until(Kind kind, double virtualSeconds = 30) {
    return bool(loop.runUntil([&] { return runner->state().kind == kind; }, virtualSeconds));
  }
  // Runs are numbered from 1, one file for each launch. Waiting for run n also carries the runner
  // through the relaunches before it. If the file cannot be read, an empty FakeRun lets the test
  // go on to its own expectations.
  FakeRun fakeRun(int n) {
    EXPECT_TRUE(settleUntil([&] { return exists(store.fakeDir + "/run-" + std::to_string(n) + ".txt"); }));
    return readRun(store.fakeDir, n).value_or(FakeRun{});
  }
  std::string signalsOf(int32_t pid) const { return store.fakeDir + "/signals-" + std::to_string(pid); }

  runloop::TestLoop loop;
  Store store;
  std::chrono::system_clock::time_point base = std::chrono::system_clock::from_time_t(1740837909);  // 2025-03-01 14:05:09
  double extra = 0;  // seconds added to the runner's clock beyond the loop's
  std::shared_ptr<VMRunner> runner;
  std::vector<Kind> states;
};

TEST_F(VMRunnerTest, LaunchContract) {
  // An earlier line in the log shows that a launch appends and does not truncate; it is expected
  // again at the front of the log below.
  writeText(store.bundle.url + "/pivla.log", "older run\n");
  make("/fw/QEMU_EFI.fd");
  // With a control channel set, the launch also provides HV_CONTROL, creates the run folder and
  // writes the owner record, all checked below.
  runner->controlChannel = CLIPaths(store.root);
  runner->start();
  ASSERT_EQ(runner->state().kind, Kind::running);
  int32_t pid = runner->state().pid;
  FakeRun r = fakeRun(1);
  EXPECT_EQ(r.pid, pid);
  EXPECT_EQ(r.argv, (std::vector<std::string>{store.pivla, "uefi", "/fw/QEMU_EFI.fd"}));
  EXPECT_EQ(r.stdinTarget, "/dev/null");
  EXPECT_FALSE(r.has("HV_FROM_APP")) << "HV_ variables of the application never reach the runner";
  EXPECT_EQ(r.at("HOME"), ::getenv("HOME"));
  EXPECT_EQ(r.at("HV_NAME"), "Win");
  CLIPaths paths(store.root);
  EXPECT_EQ(r.at("HV_CONTROL"), paths.defaultFIFO(store.bundle));
  EXPECT_TRUE(std::filesystem::is_directory(paths.runDir()));

  auto record = CLIAppOwnerRecord::parse(readText(paths.appOwnerFile(store.bundle)));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->appPid, ::getpid());
  EXPECT_EQ(record->pivlaPid, pid);
  EXPECT_EQ(record->started, 1740837910);  // the loop starts one second in

  ASSERT_TRUE(settleUntil([&] { return store.log().find("fake pivla") != std::string::npos; }));
  EXPECT_EQ(store.log(), "older run\n=== açılış 2025-03-01 14:05:10 +0000 ===\nfake pivla " + std::to_string(pid) + "\n");

  runner->stop();
  // stop changes the state at once, before the process has ended; the move to stopped comes later
  // through the loop.
  EXPECT_EQ(runner->state(), VMRunner::State::shuttingDown(pid));
  ASSERT_TRUE(until(Kind::stopped));
  EXPECT_EQ(runner->lastExitStatus(), 0);
  EXPECT_FALSE(exists(paths.appOwnerFile(store.bundle))) << "the owner record goes with its runner";
  EXPECT_EQ(states, (std::vector<Kind>{Kind::running, Kind::shuttingDown, Kind::stopped}));
}

TEST_F(VMRunnerTest, WithoutFirmwareTheOnlyArgumentIsTheMode) {
  make();
  runner->start();
  EXPECT_EQ(fakeRun(1).argv, (std::vector<std::string>{store.pivla, "uefi"}));
  EXPECT_EQ(runner->pivlaArguments(), std::vector<std::string>{"uefi"});
}

TEST_F(VMRunnerTest, EnvironmentLayers) {
  // extraEnv wins over the configuration; the launch's own variables come after it, in order.
  store.bundle.config.gpu3D = true;  // no guest report yet: safe mode with the paravirtual display
  store.bundle.config.autoUpdateTools = true;
  store.bundle.config.isoPaths = {"/isos/win11.iso"};
  // HV_CONTROL points into a folder that does not exist yet, and the launch has to create it.
  store.bundle.config.extraEnv["HV_CONTROL"] = store.dir / "custom/ctl.fifo";
  store.bundle.config.extraEnv["HV_GPU3D_RENDERER"] = "mine";
  make();
  runner->controlChannel = CLIPaths(store.root);
  runner->toolsISOProvider = [] { return std::string("/isos/kelto-tools.iso"); };
  // These variables apply to a single launch and beat the configuration: HV_ISO becomes other.iso
  // although isoPaths names win11.iso. The launch empties the map, so a later start does not
  // inherit them.
  runner->nextLaunchEnvironment = {{"HV_ISO", "/isos/other.iso"}, {"HV_ONCE", "1"}};
  runner->start();
  FakeRun r = fakeRun(1);
  EXPECT_EQ(r.at("HV_CONTROL"), store.dir / "custom/ctl.fifo") << "a non-empty HV_CONTROL stays";
  EXPECT_TRUE(std::filesystem::is_directory(store.dir / "custom")) << "its folder is made for the runner";
  EXPECT_EQ(r.at("HV_ISO"), "/isos/other.iso");
  EXPECT_EQ(r.at("HV_ONCE"), "1");
  EXPECT_EQ(r.at("HV_ISO2"), "/isos/kelto-tools.iso");
  EXPECT_EQ(r.at("HV_GPU3D_GUARD"), "safe:noreport");
  EXPECT_EQ(r.at("HV_GPU"), "vdisplay");
  EXPECT_FALSE(r.has("HV_GPU3D"));
  EXPECT_EQ(r.at("HV_GPU3D_RENDERER"), "mine") << "the guard leaves what extraEnv sets";
  EXPECT_TRUE(runner->nextLaunchEnvironment.empty());
  EXPECT_EQ(runner->gpu3DMode(), GPU3DLaunchMode::safe(GPU3DSafeReason::noReport));
  ASSERT_TRUE(settleUntil([&] { return store.log().find("fake pivla") != std::string::npos; }));
  // The expected text ends with the fake's own first line, which pins the order: the guard's
  // message must be in the log before the child's output.
  EXPECT_NE(store.log().find("\n3D koruması: güvenli kip (noreport) - 3D aygıtı bu açılışta yok; sürücüler doğrulanınca "
                             "sonraki açılış tam 3D\nfake pivla"),
            std::string::npos)
      << store.log();
}

TEST_F(VMRunnerTest, ExtraEnvToolsCDWinsOverTheAutomaticOne) {
  store.bundle.config.autoUpdateTools = true;
  store.bundle.config.extraEnv["HV_ISO2"] = "/mine.iso";
  make();
  runner->toolsISOProvider = [] { return std::string("/isos/kelto-tools.iso"); };
  runner->start();
  EXPECT_EQ(fakeRun(1).at("HV_ISO2"), "/mine.iso");
}

TEST_F(VMRunnerTest, GuestResetRelaunchesAfterOneSecond) {
  // Each script line steers one run. "exit 10" ends with the guest-reset status, and "term 1"
  // lives until its first SIGTERM and then exits with 0.
  store.script({"exit 10", "term 1"});
  make();
  runner->start();
  ASSERT_TRUE(until(Kind::restarting));
  double endedAt = loop.now();
  EXPECT_EQ(runner->lastExitStatus(), 10);
  ASSERT_TRUE(until(Kind::running));
  // An exact comparison works because the delay is measured in virtual time: the loop jumps to the
  // timer, whatever the machine's load.
  EXPECT_DOUBLE_EQ(loop.now() - endedAt, 1.0);
  EXPECT_EQ(fakeRun(2).argv.size(), 2u);
  EXPECT_EQ(states, (std::vector<Kind>{Kind::running, Kind::restarting, Kind::running}));
}

TEST_F(VMRunnerTest, TenQuickResetsInARowStop) {
  // Twelve resets are scripted but ten runs are expected, so it is the runner's limit that ends
  // the series and not the end of the script.
  store.script(std::vector<std::string>(12, "exit 10"));
  make();
  runner->start();
  ASSERT_TRUE(until(Kind::stopped, 60));
  EXPECT_EQ(countRuns(store.fakeDir), 10);
  EXPECT_EQ(runner->lastExitStatus(), 10);
  // Well past the one-second relaunch delay, to show that no further launch is still scheduled.
  loop.advance(5);
  EXPECT_EQ(countRuns(store.fakeDir), 10);
}

TEST_F(VMRunnerTest, ALongRunSetsTheQuickCountBack) {
  // Five quick resets, one after 30 s, then nine quick ones: still relaunched.
  std::vector<std::string> lines(5, "exit 10");
  // This run waits for SIGTERM and then exits with 10, so the test decides when the long run ends.
  lines.push_back("termexit 10");
  // Without the long run's reset, the count would go from 5 to 10 and stop at run 11. With it the
  // count starts again, nine quick resets stay below ten, and run 16 comes up.
  lines.insert(lines.end(), 9, "exit 10");
  lines.push_back("term 1");
  store.script(lines);
  make();
  runner->start();
  FakeRun slow = fakeRun(6);
  ASSERT_TRUE(until(Kind::running));
  ASSERT_EQ(runner->state().pid, slow.pid);
  // The current run now appears to have lasted over 30 seconds. The offset stays in place, so the
  // runs after it start and end with the same shift and still measure as quick.
  extra = 30;
  ::kill(slow.pid, SIGTERM);
  EXPECT_EQ(runner->state().pid, fakeRun(16).pid);
  EXPECT_EQ(runner->state().kind, Kind::running);
}

TEST_F(VMRunnerTest, StopDuringTheRelaunchDelay) {
  store.script({"exit 10", "term 1"});
  make();
  runner->start();
  ASSERT_TRUE(until(Kind::restarting));
  // No process exists during the delay, so there is nothing to signal or wait for: the state must
  // be stopped immediately and the pending relaunch dropped.
  runner->stop();
  EXPECT_EQ(runner->state().kind, Kind::stopped);
  loop.advance(3);
  EXPECT_EQ(countRuns(store.fakeDir), 1);
  EXPECT_EQ(runner->state().kind, Kind::stopped);
}

TEST_F(VMRunnerTest, StopTwiceSendsTwoSIGTERMs) {
  store.script({"term 2"});
  make();
  runner->start();
  int32_t pid = fakeRun(1).pid;
  runner->stop();
  EXPECT_EQ(runner->state().kind, Kind::shuttingDown);
  // The first SIGTERM must be recorded before the second is sent. Pending standard signals of one
  // kind merge, so two sent in quick succession could reach the process as one.
  ASSERT_TRUE(settleUntil([&] { return countLines(signalsOf(pid), "TERM") == 1; }));
  runner->stop();
  ASSERT_TRUE(until(Kind::stopped));
  EXPECT_EQ(countLines(signalsOf(pid), "TERM"), 2);
  EXPECT_EQ(runner->lastExitStatus(), 0);
}

TEST_F(VMRunnerTest, RestartThenStopCancelsTheRelaunch) {
  store.script({"term 1", "term 1"});
  make();
  runner->start();
  int32_t pid = fakeRun(1).pid;
  runner->restart();
  EXPECT_EQ(runner->state().kind, Kind::shuttingDown);
  // restart has already sent SIGTERM. A stop that follows withdraws the intention to relaunch and
  // must not send another signal, hence the count of 1.
  runner->stop();
  ASSERT_TRUE(until(Kind::stopped));
  EXPECT_EQ(countLines(signalsOf(pid), "TERM"), 1) << "no second signal";
  loop.advance(3);
  EXPECT_EQ(countRuns(store.fakeDir), 1);
}

TEST_F(VMRunnerTest, RestartRelaunches) {
  store.script({"term 1", "term 1"});
  make();
  runner->start();
  fakeRun(1);
  runner->restart();
  // A requested restart passes through the same restarting state as a guest reset, even though the
  // process ended with 0 and not 10.
  ASSERT_TRUE(until(Kind::restarting));
  ASSERT_TRUE(until(Kind::running));
  EXPECT_EQ(runner->state().pid, fakeRun(2).pid);
}

TEST_F(VMRunnerTest, HardPauseStopsTheProcessAndForceStopKills) {
  store.script({"term 1"});
  make();
  runner->start();
  int32_t pid = fakeRun(1).pid;
  runner->pause();
  EXPECT_EQ(runner->state(), VMRunner::State::paused(pid));
  EXPECT_FALSE(runner->isPausedSoftly());
  // The runner's state changes at the call, but the kernel marks the process stopped ('T') a
  // little later, so the process state is polled.
  ASSERT_TRUE(settleUntil([&] { return procState(pid) == 'T'; }));
  runner->resume();
  EXPECT_EQ(runner->state(), VMRunner::State::running(pid));
  ASSERT_TRUE(settleUntil([&] { return procState(pid) != 'T'; }));
  runner->pause();
  ASSERT_TRUE(settleUntil([&] { return procState(pid) == 'T'; }));
  runner->forceStop();
  ASSERT_TRUE(until(Kind::stopped));
  // A death by signal is reported as the negated signal number, so SIGKILL gives -9. SIGKILL also
  // ends a process that is still stopped, so forceStop needs no resume first.
  EXPECT_EQ(runner->lastExitStatus(), -9);
}

TEST_F(VMRunnerTest, SoftPauseGoesThroughTheHandler) {
  store.script({"term 1"});
  make();
  std::vector<std::pair<int32_t, bool>> calls;
  runner->start();
  int32_t pid = fakeRun(1).pid;
  // The pid does not match the current runner, so this report must not make it pause-capable; the
  // hard pause that follows proves it.
  runner->guestPauseCapable(pid + 1);  // another runner's report
  runner->pause();                     // not capable: a hard pause even with a handler missing
  ASSERT_TRUE(settleUntil([&] { return procState(pid) == 'T'; }));
  runner->resume();
  runner->softPauseHandler = [&](int32_t p, bool paused) { calls.emplace_back(p, paused); };
  runner->guestPauseCapable(pid);
  runner->pause();
  EXPECT_TRUE(runner->isPausedSoftly());
  EXPECT_EQ(runner->state(), VMRunner::State::paused(pid));
  runner->guestPauseChanged(pid, false);  // the guest resumed itself
  EXPECT_EQ(runner->state(), VMRunner::State::running(pid));
  runner->guestPauseChanged(pid, true);  // and paused itself after idle time
  EXPECT_TRUE(runner->isPausedSoftly());
  runner->stop();  // resumes softly first, then SIGTERM
  // Two calls in total: the pause, and the resume that stop makes. The changes the guest reported
  // in between update the state but are not sent back to the handler.
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, bool>>{{pid, true}, {pid, false}}));
  ASSERT_TRUE(until(Kind::stopped));
}

TEST_F(VMRunnerTest, RefusedResumeDiscardsTheStateAndBootsCold) {
  // The image's content does not matter in this test: the first scripted run refuses it by exiting
  // with 4, and the runner acts on that status.
  writeText(store.bundle.url + "/suspend.vmstate/state.bin", "x");
  store.script({"exit 4", "term 1"});
  make();
  runner->resumesSuspendedState = true;
  runner->start();
  EXPECT_EQ(fakeRun(1).at("HV_RESUME"), store.bundle.url + "/suspend.vmstate");
  // The second launch follows without a new start call and without HV_RESUME. Keeping the variable
  // would run into the same refusal again.
  EXPECT_FALSE(fakeRun(2).has("HV_RESUME"));
  EXPECT_EQ(runner->state().kind, Kind::running);
  EXPECT_FALSE(exists(store.bundle.url + "/suspend.vmstate"));
  EXPECT_EQ(runner->suspendNotice,
            "Win: askı kaydı geçersizdi (askıdan sonra yapılandırma ya da disk değişmiş); kayıt atıldı, VM normal açılıyor.");
  // The status still belongs to the refused run while the second one is alive.
  EXPECT_EQ(runner->lastExitStatus(), 4);
  std::string log = store.log();
  EXPECT_NE(log.find("askı kaydından devam: " + store.bundle.url + "/suspend.vmstate\n"), std::string::npos) << log;
  EXPECT_NE(log.find("askı kaydı geçersiz, atıldı; normal açılış\n=== açılış"), std::string::npos) << log;
}

// A suspend image whose header names the saved machine's devices.
void writeSuspendImage(const std::string& path, const std::string& topology) {
  // The layout is eight letters, a 32-bit little-endian 1, a 64-bit little-endian length and then
  // the text. For "cpus=2;pci:virtio-fs" the length is 20, so its first byte is 0x14 and the other
  // seven are zero.
  std::string bytes = "KELTOSUS";
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(i == 0 ? 1 : 0));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((topology.size() >> (8 * i)) & 0xff));
  writeText(path, bytes + topology);
}

TEST_F(VMRunnerTest, ResumeFitsTheTransferShareToTheSavedMachine) {
  struct Row {
    std::string topology;
    bool transferConfigured;
    bool transferExpected;
  };
  // The rows hold the saved topology, whether the configuration has the transfer share, and
  // whether the launch should. The saved machine decides in each row: the expected value follows
  // virtio-fs in the topology and not the configured share.
  const Row rows[] = {
      {"cpus=2;pci:virtio-fs", false, true},   // the saved machine had the device: bring it back
      {"cpus=2;pci:virtio-blk", true, false},  // it had none: leave the transfer share out
      {"cpus=2;pci:virtio-fs", true, true},
  };
  // The fake's run files pile up in one folder while each row makes a new runner, so the run
  // number has to continue across rows.
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.topology + (row.transferConfigured ? " with transfer" : " without transfer"));
    store.bundle.config.sharedFolders.clear();
    if (row.transferConfigured) store.bundle.config.sharedFolders.push_back({"dravo-transfer", store.root, false, true});
    writeSuspendImage(store.bundle.url + "/suspend.vmstate/state.bin", row.topology);
    store.script({"term 1"});
    make();
    runner->resumesSuspendedState = true;
    runner->start();
    FakeRun r = fakeRun(++run);
    EXPECT_TRUE(r.has("HV_RESUME"));
    const bool hasTransfer = r.has("HV_SHARES") && r.at("HV_SHARES").find("dravo-transfer") != std::string::npos;
    EXPECT_EQ(hasTransfer, row.transferExpected) << (r.has("HV_SHARES") ? r.at("HV_SHARES") : "no HV_SHARES");
    runner->stop();
    ASSERT_TRUE(until(Kind::stopped));
  }
}

TEST_F(VMRunnerTest, RefusedResumeAfterStopKeepsTheState) {
  writeText(store.bundle.url + "/suspend.vmstate/state.bin", "x");
  // The same status 4 as a refused resume, but it arrives after a stop. The runner must then
  // neither relaunch nor delete the saved state, and it leaves no notice.
  store.script({"termexit 4"});
  make();
  runner->resumesSuspendedState = true;
  runner->start();
  fakeRun(1);
  runner->stop();
  ASSERT_TRUE(until(Kind::stopped));
  EXPECT_TRUE(exists(store.bundle.url + "/suspend.vmstate/state.bin"));
  EXPECT_FALSE(runner->suspendNotice);
}

TEST_F(VMRunnerTest, SuspendRefusalsAndRequest) {
  make();
  // Turns the outcome into text: the error's description when suspend throws, "none" when the
  // request is accepted.
  auto refusal = [&] {
    try {
      runner->suspend();
    } catch (const KeltoCoreError& e) {
      return e.description();
    }
    return std::string("none");
  };
  EXPECT_EQ(refusal(), "VM çalışmıyor");
  store.script({"term 1"});
  runner->start();
  int32_t pid = fakeRun(1).pid;
  // The process runs, but no suspendHandler is set yet, so there is no way to pass the request on.
  EXPECT_EQ(refusal(), "pivla'a ulaşılamıyor");
  std::vector<std::pair<int32_t, std::string>> requests;
  runner->suspendHandler = [&](int32_t p, const std::string& folder) { requests.emplace_back(p, folder); };
  runner->pause();
  ASSERT_TRUE(settleUntil([&] { return procState(pid) == 'T'; }));
  EXPECT_EQ(refusal(), "none");
  EXPECT_EQ(runner->state(), VMRunner::State::running(pid)) << "a hard pause is continued first";
  EXPECT_TRUE(runner->suspendPending());
  EXPECT_EQ(runner->activity(), VMActivity::suspending);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], std::make_pair(pid, store.bundle.url + "/suspend.vmstate"));
  // An answer counts when it names the current pid and a request is pending. The first matching
  // one clears the request, which is why the same call returns false the second time.
  EXPECT_FALSE(runner->suspendRefused(pid + 1));
  EXPECT_TRUE(runner->suspendRefused(pid));
  EXPECT_FALSE(runner->suspendRefused(pid));
  std::filesystem::create_directories(store.bundle.url + "/suspend.vmstate");
  EXPECT_EQ(refusal(), "pakette eski bir askı kaydı duruyor (suspend.vmstate); VM'yi kapatıp kaydı silin");
  runner->stop();
  // The old suspend folder is still there, yet the shutdown is what gets reported, so that check
  // comes before the folder check.
  EXPECT_EQ(refusal(), "VM kapanıyor");
  ASSERT_TRUE(until(Kind::stopped));
}

TEST_F(VMRunnerTest, StartDoesNothingUnlessStoppedAndChecksTheExecutable) {
  make();
  runner->applyExternalScan({::getpid() + 100000});
  ASSERT_EQ(runner->state().kind, Kind::external);
  runner->start();  // not stopped: nothing, no error
  EXPECT_EQ(countRuns(store.fakeDir), 0);
  runner->applyExternalScan({});
  // Made directly and not through make(), so the fixture's runner stays as it is. The failed start
  // must throw and leave the state at stopped.
  auto missing = VMRunner::make(store.bundle, store.dir / "nope/pivla", std::nullopt);
  try {
    missing->start();
    FAIL();
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "pivla bulunamadı: " + store.dir / "nope/pivla");
  }
  EXPECT_EQ(missing->state().kind, Kind::stopped);
}

TEST_F(VMRunnerTest, OutsideUsersOfTheDisk) {
  // A runner started elsewhere holds the disk.
  std::string other = installFake(store.dir / "elsewhere/pivla");
  writeText(store.dir / "elsewhere-fake/script", "hold\n");
  std::string d = "FAKE_PIVLA_DIR=" + store.dir / "elsewhere-fake", disk = "HV_DISK=" + store.bundle.diskURL();
  // The child gets an environment of exactly these two variables: where the fake keeps its files,
  // and which disk to hold.
  char* envp[] = {d.data(), disk.data(), nullptr};
  char* argv[] = {other.data(), nullptr};
  pid_t holder;
  ASSERT_EQ(posix_spawn(&holder, other.c_str(), nullptr, nullptr, argv, envp), 0);
  // Scanning earlier could miss the holder; the held file tells that the fake has got as far as
  // holding the disk.
  ASSERT_TRUE(settleUntil([&] { return exists(store.dir / "elsewhere-fake/held-" + std::to_string(holder)); }));

  EXPECT_EQ(VMRunner::externalUsers(store.bundle.diskURL()), std::vector<int32_t>{holder});
  // A process that only maps the disk counts too, and the /proc scan agrees with lsof.
  Child mapper = Child::spawn({"python3", "-c",
                               "import mmap,sys,os\nf=open(sys.argv[1],'rb')\nm=mmap.mmap(f.fileno(),0,access=mmap.ACCESS_READ)\n"
                               "f.close()\nprint('mapped',flush=True)\nsys.stdin.read()",
                               store.bundle.diskURL()});
  ASSERT_EQ(mapper.readLine(), "mapped");
  std::vector<int32_t> both{holder, mapper.pid};
  // Pids need not grow in spawn order, and the comparison is by position, so the expected list is
  // sorted.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(VMRunner::externalUsers(store.bundle.diskURL()), both);
  EXPECT_EQ(ProcessQueries::externalUsersByLsof(store.bundle.diskURL()), both);
  mapper.finish();
  writeText(store.dir / "nobody.raw", "x");
  EXPECT_TRUE(VMRunner::externalUsers(store.dir / "nobody.raw").empty());
  EXPECT_TRUE(VMRunner::externalUsers(store.dir / "missing.raw").empty());

  make();
  // The scan may list this process too. Its own pid is filtered out, so {own, holder} becomes
  // external with the holder alone, and a scan with just the own pid below leads back to stopped.
  runner->applyExternalScan({::getpid(), holder});
  EXPECT_EQ(runner->state(), VMRunner::State::external({holder}));
  EXPECT_EQ(states.size(), 1u);
  runner->applyExternalScan({holder});
  EXPECT_EQ(states.size(), 1u) << "no change, no callback";
  runner->applyExternalScan({::getpid()});
  EXPECT_EQ(runner->state().kind, Kind::stopped);
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
}

TEST_F(VMRunnerTest, CrashWatchStepsTheGuardDown) {
  // Drivers that could run the desktop on the GPU, reported before this run began.
  store.bundle.config.gpu3D = true;
  // The report makes the drivers known, which allows full 3D, but it is about fifteen minutes
  // older than the first run, so it is no sign that any of these boots reached the desktop.
  writeText(store.bundle.url + "/gpu3d-guest.json",
            R"({"gpu":"sorvanblob=0.4.20754.941;sorvan3d=0.4.20754.941;quellin=m6","reportedAt":1740837000})");
  // Two early resets cost one step: runs 1 and 2 use the combined layout, 3 and 4 the split one,
  // and run 5 starts in safe mode.
  store.script({"exit 10", "exit 10", "exit 10", "exit 10", "term 1"});
  make();
  runner->start();
  EXPECT_EQ(fakeRun(1).at("HV_GPU3D_GUARD"), "full:combined");
  EXPECT_EQ(fakeRun(1).at("HV_GPU3D_SPLIT"), "0");
  FakeRun third = fakeRun(3);
  EXPECT_EQ(third.at("HV_GPU3D_GUARD"), "full:split");
  EXPECT_EQ(third.at("HV_GPU3D_GUARD_CAUSE"), "crashloop");
  FakeRun fifth = fakeRun(5);
  EXPECT_EQ(fifth.at("HV_GPU3D_GUARD"), "safe:crashloop");
  // The blocked drivers are listed in sorted key order, unlike the guest's report, so the text
  // does not depend on the order in which the guest names them.
  EXPECT_EQ(fifth.at("HV_GPU3D_GUARD_BLOCKED"), "quellin=m6;sorvan3d=0.4.20754.941;sorvanblob=0.4.20754.941");
  EXPECT_FALSE(fifth.has("HV_GPU3D"));
  EXPECT_EQ(fifth.at("HV_GPU"), "vdisplay");
  std::string log = store.log();
  EXPECT_NE(log.find("3D koruması: tam 3D açılışlar art arda erken yeniden başladı - sonraki açılış ayrık düzen "
                     "(birleşik düzen bu sürücülerle engellendi)\n=== açılış"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("sonraki açılış güvenli kip (crashloop)\n=== açılış"), std::string::npos) << log;
  EXPECT_NE(log.find("3D koruması: tam 3D (ayrık düzen)\n"), std::string::npos);
}

TEST_F(VMRunnerTest, BootsWhoseGuestReportedDoNotCount) {
  store.bundle.config.gpu3D = true;
  // Reported at the run's start (within the one-second slack): the drivers came up.
  writeText(store.bundle.url + "/gpu3d-guest.json",
            R"({"gpu":"sorvanblob=0.4.20754.941;sorvan3d=0.4.20754.941;quellin=m6","reportedAt":1740837909.5})");
  // The first run starts at 1740837910, half a second after the report and so within the slack,
  // and does not count as a failure. Two counted resets would have put run 3 on the split layout,
  // as in the crash-loop test.
  store.script({"exit 10", "exit 10", "term 1"});
  make();
  runner->start();
  EXPECT_EQ(fakeRun(3).at("HV_GPU3D_GUARD"), "full:combined");
  EXPECT_FALSE(exists(store.bundle.url + "/gpu3d-guard.json"));
}

TEST_F(VMRunnerTest, APendingDesktopFailureIsFoldedInAtLaunch) {
  store.bundle.config.gpu3D = true;
  writeText(store.bundle.url + "/gpu3d-guest.json",
            R"({"gpu":"sorvanblob=0.4.20754.941;sorvan3d=0.4.20754.941;quellin=m6","reportedAt":1})");
  // The failure (at 2) is later than the driver report (at 1) and names the combined layout, so
  // this launch drops one step to split. The file is deleted once taken in; left behind, it would
  // be there to count again at the next launch.
  writeText(store.bundle.url + "/gpu3d-dwm.json", R"({"layout":"combined","starts":4,"at":2})");
  make();
  runner->start();
  FakeRun r = fakeRun(1);
  EXPECT_EQ(r.at("HV_GPU3D_GUARD"), "full:split");
  EXPECT_EQ(r.at("HV_GPU3D_GUARD_CAUSE"), "dwm");
  EXPECT_FALSE(exists(store.bundle.url + "/gpu3d-dwm.json"));
  EXPECT_NE(store.log().find("\n3D koruması: önceki açılışta masaüstü (DWM) combined düzende art arda çöktü (siyah ekran) - "
                             "bir basamak geri: ayrık düzen\n3D koruması: tam 3D (ayrık düzen)\n"),
            std::string::npos)
      << store.log();
}

TEST_F(VMRunnerTest, DisposableRunsOnClonesAndEndsWithTheRun) {
  std::string why;
  auto xfs = librarytest::LoopVolume::make("xfs", why);  // clones need reflinks
  // Without an XFS volume the clones cannot be made, so the test is skipped with the reason and
  // does not fail.
  if (!xfs) GTEST_SKIP() << why;
  VMBundle b(*xfs / "Win.vm", store.bundle.config);
  b.config.disposable = true;
  b.save();
  writeText(b.diskURL(), "disk");
  writeText(b.varsURL(), "vars");
  writeText(b.url + "/suspend.vmstate/state.bin", "x");
  // Replaces the store's bundle before make(), so that the runner works on the volume that
  // supports clones.
  store.bundle = b;
  store.script({"term 1"});
  make();
  runner->resumesSuspendedState = true;
  runner->nextLaunchEnvironment = {{"HV_VARS", "/override.fd"}};
  runner->start();
  FakeRun r = fakeRun(1);
  EXPECT_EQ(r.at("HV_DISK"), b.url + "/.deneme/disk.raw");
  // The session would point HV_VARS at its own copy, but the one-shot value is applied after it.
  // HV_DISK has no such override and shows the cloned disk.
  EXPECT_EQ(r.at("HV_VARS"), "/override.fd") << "one-shot variables come after the session's";
  EXPECT_EQ(r.at("HV_DISPOSABLE"), b.url + "/.deneme");
  EXPECT_FALSE(r.has("HV_RESUME")) << "a disposable VM boots cold";
  // The session folder records the pid of the runner that uses it, followed by a newline.
  EXPECT_EQ(readText(b.url + "/.deneme/sahip"), std::to_string(r.pid) + "\n");
  EXPECT_EQ(runner->disposable()->dir, b.url + "/.deneme");
  runner->stop();
  ASSERT_TRUE(until(Kind::stopped));
  EXPECT_FALSE(runner->disposable());
  // The outcome outlives the session: disposable() is empty after the end, while the last result
  // can still be read.
  EXPECT_EQ(runner->lastDisposableOutcome(), DisposableOutcome::discarded);
  EXPECT_FALSE(exists(b.url + "/.deneme"));
  EXPECT_TRUE(exists(b.url + "/suspend.vmstate/state.bin")) << "the saved state stays";
}

TEST_F(VMRunnerTest, AdoptIfIdle) {
  make();
  VMBundle same = store.bundle;
  // An identical bundle is no change, so nothing is adopted and the result is false.
  EXPECT_FALSE(runner->adoptIfIdle({same}));
  VMBundle changed = store.bundle;
  changed.config.cpus = 6;
  VMBundle other = changed;
  other.url = store.root + "/Other.vm";
  EXPECT_FALSE(runner->adoptIfIdle({other}));
  // The match is by the bundle's location: the list with just Other.vm gave false, and here the
  // entry with the runner's own url is picked although it comes second.
  EXPECT_TRUE(runner->adoptIfIdle({other, changed}));
  EXPECT_EQ(runner->bundle().config.cpus, 6);
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// Which ends are crashes: an error status or a signal; SIGKILL only when this controller did
// not send it (a forced stop); a power-off, a guest reset and SIGTERM never.
TEST(VMRunnerEndTest, AnEndNobodyAskedForIsUnexpected) {
  // Negative values are signal numbers. A request excuses -9 and nothing else among the error
  // cases: status 2 and signal 11 stay unexpected even when a stop was requested.
  struct Case {
    int32_t status;
    bool requested, unexpected;
  } cases[] = {{0, false, false},  {0, true, false},  {10, false, false}, {-15, false, false}, {-9, true, false},
               {-9, false, true},  {2, true, true},   {1, false, true},   {-11, true, true},   {-6, false, true}};
  for (const auto& c : cases)
    EXPECT_EQ(VMRunner::isUnexpectedEnd(c.status, c.requested), c.unexpected) << c.status << " " << c.requested;
}

TEST(VMRunnerEndTest, AVMWhoseFolderIsGoneCannotStart) {
  const std::string dir = ::testing::TempDir() + "kelto-gone";
  std::filesystem::remove_all(dir);
  VMBundle bundle(dir + "/Gitti.vm", VMConfig("Gitti", 1, 512, "disk.raw", "vars.fd", {}, VMNetworkMode::none, {}));
  // The executable path is a real program, so the error has to come from the missing VM folder and
  // not from the executable check.
  auto runner = VMRunner::make(bundle, "/bin/true", std::nullopt);
  try {
    runner->start();
    FAIL() << "started";
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "Gitti artık yok: VM klasörü silinmiş ya da taşınmış (" + dir + "/Gitti.vm)");
  }
  EXPECT_EQ(runner->state().kind, RunnerProcessState::stopped);
  // The folder without its configuration is gone just the same.
  std::filesystem::create_directories(bundle.url);
  // Creating the folder is not enough; bundleGone turns false after save has written the
  // configuration into it.
  EXPECT_TRUE(VMRunner::bundleGone(bundle));
  bundle.save();
  EXPECT_FALSE(VMRunner::bundleGone(bundle));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelto
