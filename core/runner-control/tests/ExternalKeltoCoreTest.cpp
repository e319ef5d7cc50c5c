// VMs started by the command-line tool: the checks and plans over given facts, and the whole
// probe, plan, execute and watch against a fake supervisor ("dravo") whose child is a fake
// runner that holds the disk and serves the FIFO. Process facts are checked against ps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/runner-control/AppControlChannel.h"
#include "core/library/SuspendState.h"
#include "platform/proc/Process.h"
#include "core/runner-control/ExternalKeltoCore.h"
#include "core/runner-control/GPU3DRecords.h"
#include "core/runner-control/tests/RunnerTestSupport.h"

namespace kelto {
namespace {

using namespace rctest;
using namespace ExternalKeltoCore;

// Polls every 5 ms and asks once more after the deadline, so a condition that came true during the
// last sleep still counts. The predicate is called repeatedly and must allow that.
bool waitFor(const std::function<bool()>& done, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Facts for a process as the probe would report them, without a real process behind them. The
// parent comes first because the ownership checks compare it.
ProcessFacts proc(int32_t ppid, std::string name, bool stopped = false, bool zombie = false) {
  return ProcessFacts{ppid, std::move(name), stopped, zombie};
}

// The smallest set of facts that verify accepts: supervisor 100 is "dravo", and its child 200 is
// "pivla" and the one holder of the disk. The runner says nothing about being paused and no marker
// is set. Tests break one fact at a time from here.
Facts cleanRun() {
  Facts f;
  f.supervisor = CLISupervisorRecord{100, 1, "default"};
  f.diskPids = {200};
  f.processes = {{100, proc(1, "dravo")}, {200, proc(100, "pivla")}};
  f.fifoPath = "/s/.dravo/run/Win.fifo";
  f.fifoReady = true;
  f.suspendDirectory = "/s/Win.vm/suspend.vmstate";
  f.pausedMarker = "/s/.dravo/run/Win.paused";
  return f;
}

TEST(ExternalKeltoCoreTest, VerifyRefusals) {
  struct Case {
    std::function<void(Facts&)> change;
    std::string reason;
  };
  // Each case spoils one link of the chain from supervisor record to supervisor process to disk
  // holder to its parent. Names are compared with case, so "Dravo" fails, and several holders are
  // listed in the order found, not sorted.
  const Case cases[] = {
      {[](Facts& f) { f.supervisor.reset(); },
       "VM dravo ile başlatılmamış (gözetmen kaydı yok); yalnız penceresi öne getirilebilir"},
      {[](Facts& f) { f.processes.erase(100); }, "gözetmen süreci (pid 100) dravo değil"},
      {[](Facts& f) { f.processes[100].executableName = "Dravo"; }, "gözetmen süreci (pid 100) dravo değil"},
      {[](Facts& f) { f.diskPids.clear(); }, "VM'in diskini açık tutan süreç yok"},
      {[](Facts& f) { f.diskPids = {200, 300, 7}; }, "VM'in diskini birden fazla süreç açık tutuyor (200, 300, 7)"},
      {[](Facts& f) { f.processes[200].executableName = "qemu"; }, "diski açık tutan süreç (pid 200) pivla değil"},
      {[](Facts& f) { f.processes[200].ppid = 1; }, "pivla (pid 200) bu VM'in dravo gözetmenine ait değil"},
  };
  for (const auto& c : cases) {
    Facts f = cleanRun();
    c.change(f);
    Verification v = verify(f);
    EXPECT_FALSE(v.isVerified());
    EXPECT_EQ(v.reason, c.reason);
    // A plan must carry the same refusal as the check, since its reason is what a caller can show.
    Plan p = plan(Action::stop, f);
    EXPECT_EQ(p.kind, Plan::Kind::refused);
    EXPECT_EQ(p.reason, c.reason);
  }
  Facts zombie = cleanRun();
  // The name is left at "pivla" here. Facts read from a real zombie have an empty name, as
  // ProcessFactsAgreeWithPs shows, so those fail the name check instead.
  zombie.processes[200].zombie = true;  // not looked at
  EXPECT_TRUE(verify(zombie).isVerified());
}

// Paused as the tool decides it: the runner's own word, a runner frozen by a signal whatever it
// said, and the tool's marker only where the runner says nothing.
TEST(ExternalKeltoCoreTest, PausedFollowsTheRunnerThenTheSignalThenTheMarker) {
  // The columns are what the runner said, whether a signal froze it, whether the marker exists,
  // and the expected result. In the fourth row the runner's "not paused" beats the marker; in the
  // fifth a frozen process beats the runner's "not paused".
  struct Case {
    std::optional<bool> said;
    bool stopped, marker, paused;
  } cases[] = {
      {std::nullopt, false, false, false}, {std::nullopt, false, true, true}, {true, false, false, true},
      {false, false, true, false},         {false, true, false, true},        {std::nullopt, true, false, true},
  };
  for (const auto& c : cases) {
    Facts f = cleanRun();
    f.runnerPaused = c.said;
    f.processes[200].stopped = c.stopped;
    f.pausedMarkerExists = c.marker;
    EXPECT_EQ(isPaused(f), c.paused) << c.said.value_or(false) << c.stopped << c.marker;
  }
  Facts none = cleanRun();
  // Without a process holding the disk there is nothing that could be paused, so a leftover marker
  // does not count.
  none.diskPids.clear();
  none.pausedMarkerExists = true;
  EXPECT_FALSE(isPaused(none));
}

TEST(ExternalKeltoCoreTest, Plans) {
  Facts f = cleanRun();
  Plan s = plan(Action::suspend, f);
  EXPECT_EQ(s.kind, Plan::Kind::suspend);
  EXPECT_EQ(s.fifo, f.fifoPath);
  EXPECT_EQ(s.directory, f.suspendDirectory);
  EXPECT_FALSE(s.wake);

  // Frozen by a signal and marked as paused: a stop now has to wake the process first and also
  // send "resume" through the FIFO, because a stopped process can neither read a line nor handle
  // SIGTERM.
  f.processes[200].stopped = true;
  f.pausedMarkerExists = true;
  Plan stop = plan(Action::stop, f);
  EXPECT_EQ(stop.kind, Plan::Kind::stop);
  EXPECT_TRUE(stop.wake);
  EXPECT_EQ(stop.softResumeFIFO, f.fifoPath);
  Plan restart = plan(Action::restart, f);
  // A restart plan names both processes: the supervisor is asked to restart, and the old runner's
  // end is what the watch waits for.
  EXPECT_EQ(restart.supervisor, 100);
  EXPECT_EQ(restart.pivla, 200);

  f.fifoReady = false;  // the marker alone sends no "resume"
  EXPECT_FALSE(plan(Action::stop, f).softResumeFIFO);
  // Suspending depends on the FIFO because the request is a line written to it. Without a reader
  // there it is refused at planning time.
  EXPECT_EQ(plan(Action::suspend, f).reason, "otomasyon kanalı yok (/s/.dravo/run/Win.fifo)");
  f.fifoReady = true;
  // The FIFO is ready again, so the leftover suspend folder is the sole reason for this refusal.
  f.suspendDirExists = true;
  EXPECT_EQ(plan(Action::suspend, f).reason,
            "eski askı kaydı duruyor: /s/Win.vm/suspend.vmstate (VM çalışırken olmamalı; silin ve yeniden deneyin)");

  // Suspend needs the second flag and stop does not. The third flag blocks a stop that would
  // otherwise be offered, and a false first flag blocks a restart even with the second one set.
  EXPECT_TRUE(available(Action::suspend, true, true, false));
  EXPECT_FALSE(available(Action::suspend, true, false, false));
  EXPECT_TRUE(available(Action::stop, true, false, false));
  EXPECT_FALSE(available(Action::stop, true, true, true));
  EXPECT_FALSE(available(Action::restart, false, true, false));
  EXPECT_EQ(parseAction("restart"), Action::restart);
  EXPECT_FALSE(parseAction("Stop"));
  EXPECT_EQ(activity(Action::suspend), VMActivity::suspending);
}

TEST(ExternalKeltoCoreTest, WatchSteps) {
  // The arguments after the action are the error text, whether the runner is alive, the seconds
  // passed and the limit. The error is trimmed before it is reported; one of white space alone
  // counts as none, so the watch goes on.
  EXPECT_EQ(watchStep(Action::suspend, "\n  disk dolu \n", true, 1, 600), (Watch{WatchResult::refused, "disk dolu"}));
  EXPECT_EQ(watchStep(Action::suspend, " \n\t", true, 1, 600).result, WatchResult::waiting);
  // An error file belongs to a suspend request, so a stop ignores its text and keeps waiting for
  // the process to end.
  EXPECT_EQ(watchStep(Action::stop, "disk dolu", true, 1, 300).result, WatchResult::waiting);
  EXPECT_EQ(watchStep(Action::stop, std::nullopt, false, 1, 300).result, WatchResult::finished);
  // The limit is inclusive: 300 of 300 seconds is already too long.
  EXPECT_EQ(watchStep(Action::restart, std::nullopt, true, 300, 300).result, WatchResult::timedOut);
  EXPECT_EQ(watchLimit(Action::suspend), 600);
  EXPECT_EQ(watchLimit(Action::restart), 300);
}

TEST(ExternalKeltoCoreTest, MenuTarget) {
  using VMMenuTarget::Entry;
  std::vector<Entry> two{{"/a.vm", false}, {"/b.vm", true}};
  std::vector<Entry> none{{"/a.vm", false}, {"/b.vm", false}};
  // Without a selection the single active VM is taken. With two VMs and none active the choice
  // would be arbitrary, so there is no target.
  EXPECT_EQ(VMMenuTarget::resolve(std::nullopt, false, two), "/b.vm");
  EXPECT_EQ(VMMenuTarget::resolve(std::nullopt, false, none), std::nullopt);
  EXPECT_EQ(VMMenuTarget::resolve("/a.vm", false, two), "/b.vm") << "an inactive selection yields to the only active VM";
  EXPECT_EQ(VMMenuTarget::resolve("/a.vm", false, none), "/a.vm");
  // With the second argument true the given VM is kept, although /b.vm is the active one. A path
  // missing from the list gives no target instead of falling back to another VM, so a command
  // cannot reach the wrong one.
  EXPECT_EQ(VMMenuTarget::resolve("/a.vm", true, two), "/a.vm");
  EXPECT_EQ(VMMenuTarget::resolve("/zzz.vm", true, two), std::nullopt);
  // A lone VM is the target even when inactive, since no other could be meant.
  EXPECT_EQ(VMMenuTarget::resolve(std::nullopt, false, {{"/a.vm", false}}), "/a.vm");
}

TEST(ExternalKeltoCoreTest, AppOwnerRecordVerification) {
  using AppControlChannel::Verification;
  CLIAppOwnerRecord record{10, 20, 1};
  // The record says application 10 and runner 20, and the facts agree: 20 is a child of 10 and the
  // one process holding the disk.
  std::map<int32_t, ProcessFacts> ok{{10, proc(1, "kelto-app")}, {20, proc(10, "pivla")}};
  EXPECT_EQ(AppControlChannel::verify(record, {20}, ok), Verification::ok(10, 20));
  struct Case {
    std::vector<int32_t> disk;
    std::function<void(std::map<int32_t, ProcessFacts>&)> change;
    std::string reason;
  };
  // Unlike the supervisor check above, this one looks at the zombie flag, for both application and
  // runner. The holders must be exactly the recorded runner: {20, 30} is refused although 20 is
  // among them.
  const Case cases[] = {
      {{20}, [](auto& p) { p[10].executableName = "Tavrin"; }, "kayıttaki uygulama (pid 10) çalışan bir kelto-app değil"},
      {{20}, [](auto& p) { p[10].zombie = true; }, "kayıttaki uygulama (pid 10) çalışan bir kelto-app değil"},
      {{}, [](auto&) {}, "VM'in diskini açık tutan süreç yok"},
      {{20, 30}, [](auto&) {}, "diski açık tutan süreç kayıttaki pivla (pid 20) değil"},
      {{20}, [](auto& p) { p[20].zombie = true; }, "diski açık tutan süreç (pid 20) pivla değil"},
      {{20}, [](auto& p) { p[20].ppid = 11; }, "pivla (pid 20) kayıttaki uygulamanın alt süreci değil"},
  };
  for (const auto& c : cases) {
    auto processes = ok;
    c.change(processes);
    EXPECT_EQ(AppControlChannel::verify(record, c.disk, processes), Verification::refused(c.reason));
  }
  EXPECT_EQ(AppControlChannel::verify(std::nullopt, {20}, ok), Verification::refused("Kontrol Merkezi sahip kaydı yok"));
  // The refusal comes from the missing record, so the arbitrary pid 20 need not exist on the
  // machine.
  EXPECT_EQ(AppControlChannel::probe(std::nullopt, {20}), Verification::refused("Kontrol Merkezi sahip kaydı yok"));
}

TEST(ExternalKeltoCoreTest, ProcessFactsAgreeWithPs) {
  base::testing::ScratchDir dir("kelto-facts");
  std::string pivla = installFake(dir / "pivla");
  // Each start of the fake takes the next script line. The waits for run-1 and run-2 below keep
  // the starts in order, so the first two children stay alive and the third exits. Nobody has
  // waited for the third yet, so it remains a zombie.
  writeText(dir / "fake/script", "term 1\nterm 1\nexit 0\n");
  std::string d = "FAKE_PIVLA_DIR=" + dir / "fake";
  char* envp[] = {d.data(), nullptr};
  char* argv[] = {pivla.data(), nullptr};
  pid_t running, stopped, zombie;
  ASSERT_EQ(posix_spawn(&running, pivla.c_str(), nullptr, nullptr, argv, envp), 0);
  ASSERT_TRUE(waitFor([&] { return exists(dir / "fake/run-1.txt"); }));
  ASSERT_EQ(posix_spawn(&stopped, pivla.c_str(), nullptr, nullptr, argv, envp), 0);
  ASSERT_TRUE(waitFor([&] { return exists(dir / "fake/run-2.txt"); }));
  ::kill(stopped, SIGSTOP);
  ASSERT_EQ(posix_spawn(&zombie, pivla.c_str(), nullptr, nullptr, argv, envp), 0);
  // A signal or an exit takes effect a little later than the call that causes it, so the states
  // are awaited before any facts are compared.
  ASSERT_TRUE(waitFor([&] { return procState(stopped) == 'T' && procState(zombie) == 'Z'; }));

  for (pid_t pid : {running, stopped, zombie}) {
    auto facts = processFacts(pid);
    ASSERT_TRUE(facts);
    proc::Spec ps;
    ps.executable = "/usr/bin/ps";
    // The empty headings after "=" stop ps from printing a header line, so the first fields read
    // are the values. Only the first letter of stat is the state; more flags may follow it.
    ps.arguments = {"-o", "ppid=,stat=", "-p", std::to_string(pid)};
    ps.output = proc::Stream::pipe();
    std::istringstream fields(proc::runAndWait(ps).output);
    int32_t ppid;
    std::string stat;
    fields >> ppid >> stat;
    EXPECT_EQ(facts->ppid, ppid);
    EXPECT_EQ(facts->ppid, ::getpid());
    EXPECT_EQ(facts->stopped, stat[0] == 'T') << stat;
    EXPECT_EQ(facts->zombie, stat[0] == 'Z') << stat;
    // A zombie still has a parent and a state but no executable left to name.
    EXPECT_EQ(facts->executableName, pid == zombie ? "" : "pivla");
  }
  EXPECT_TRUE(processFacts(stopped)->stopped);
  EXPECT_TRUE(processFacts(zombie)->zombie);
  EXPECT_TRUE(ProcessQueries::isAlive(stopped));
  EXPECT_FALSE(ProcessQueries::isAlive(zombie));
  for (pid_t pid : {running, stopped}) ::kill(pid, SIGKILL);
  for (pid_t pid : {running, stopped, zombie}) ::waitpid(pid, nullptr, 0);
  // Once waited for, the pid has no entry any more, so there are no facts at all, as opposed to
  // the zombie's facts with an empty name.
  EXPECT_FALSE(processFacts(zombie));
  EXPECT_FALSE(ProcessQueries::isAlive(zombie));
}

TEST(ExternalKeltoCoreTest, StatLinesWithOddCommandNames) {
  // A command name may itself contain ")" and a space, so the state is read after the last ")": T
  // with parent 7. Splitting at the first one would take "b)" for the state. The name stays empty,
  // because the stat line is not its source.
  EXPECT_EQ(ProcessQueries::parseStat("12 (a) b) T 7 1 1"), proc(7, "", true));
  EXPECT_EQ(ProcessQueries::parseStat("12 (x) Z 1 0"), proc(1, "", false, true));
  EXPECT_FALSE(ProcessQueries::parseStat("12 (x)"));
  EXPECT_FALSE(ProcessQueries::parseStat("garbage"));
  // "+13" reads as 13, "-1" is kept, and the empty line and "abc" are skipped. The literal is
  // broken before 99 and 7 because a hex escape would otherwise take those digits in as its own.
  EXPECT_EQ(ProcessQueries::parsePidLines("12\n+13\r\n\nabc\n-1\x0b" "99\xe2\x80\xa8" "7"),
            (std::vector<int32_t>{12, 13, -1, 99, 7}));
}

TEST(ExternalKeltoCoreTest, WriteFIFORefusesWhatCannotBeWritten) {
  base::testing::ScratchDir dir("kelto-fifo");
  std::string fifo = dir / "ctl.fifo";
  try {
    writeFIFO(fifo, {"resume"});
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.description(), "otomasyon kanalı yok: " + fifo);
  }
  writeText(dir / "plain", "");
  // A plain file could be opened and written, but nobody would act on the line, so it is refused.
  EXPECT_THROW(writeFIFO(dir / "plain", {"resume"}), Failure);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  try {
    writeFIFO(fifo, {"resume"});  // nobody reads: fails at once instead of blocking
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.description(), "otomasyon kanalı açılamadı: No such device or address");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Opened without blocking, as a plain read-only open of a FIFO waits for a writer, and the
  // writer here is this same thread.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writeFIFO(fifo, {"pause", "sleep 5"});
  char buffer[64] = {};
  // Each command gets its own newline: 6 bytes for "pause" and 8 for "sleep 5" make 14. The buffer
  // starts zeroed, so the text compared next is terminated.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 14);
  EXPECT_STREQ(buffer, "pause\nsleep 5\n");
  ::close(reader);
}

// A command-line run: the fake "dravo" writes its record and starts the fake runner, which
// holds the disk and serves the FIFO.
class CommandLineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(paths.runDir());
    // The installed names matter: verify compares executable names with "dravo" and "pivla", so
    // fakes under other names would be refused.
    dravo = installFake(store.dir / "cli/dravo");
    cliPivla = installFake(store.dir / "cli/pivla");
  }
  void TearDown() override {
    // The value -1 means no supervisor, or one the test has already waited for. It must not reach
    // kill, where -1 addresses every process the user may signal.
    if (supervisor > 0) {
      ::kill(supervisor, SIGKILL);
      ::waitpid(supervisor, nullptr, 0);
    }
    // SIGKILL also ends a runner left frozen by SIGSTOP. Runners started by the supervisor are not
    // children of this process, so they cannot be waited for here.
    for (pid_t pid : runners) ::kill(pid, SIGKILL);
  }
  // Returns once probe and verify accept the run, so that tests begin with a runner that holds the
  // disk. Without expectVerified it returns right after the spawn, and the test has to add the
  // runners to the list itself for TearDown to end them.
  void startCLI(const std::vector<std::string>& script, const std::vector<std::string>& extra = {},
                bool expectVerified = true) {
    store.script(script);
    std::vector<std::string> env = {"FAKE_PIVLA_DIR=" + store.fakeDir, "FAKE_DRAVO_RECORD=" + paths.supervisorFile(store.bundle),
                                    "FAKE_DRAVO_PIVLA=" + cliPivla, "HV_DISK=" + store.bundle.diskURL(),
                                    "HV_CONTROL=" + paths.fifo(store.bundle)};
    // The extra entries go in before the pointers are taken: envp points into these strings, and
    // growing the vector later could move them.
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {dravo.data(), nullptr};
    ASSERT_EQ(posix_spawn(&supervisor, dravo.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    if (!expectVerified) return;
    ASSERT_TRUE(waitFor([&] { return verify(probe(store.bundle, paths)).isVerified(); })) << verify(probe(store.bundle, paths)).reason;
    runners.push_back(verify(probe(store.bundle, paths)).pivla);
  }
  std::string fifoLog(int32_t pid) { return readText(store.fakeDir + "/fifo-" + std::to_string(pid) + ".log"); }
  // Polls like the application does, with the runner's ".error" next to the suspend folder.
  Watch watch(Action action, int32_t pid) {
    Watch w;
    auto start = std::chrono::steady_clock::now();
    waitFor([&] {
      auto error = GPU3DFiles::readFile(SuspendState::directory(store.bundle.url) + ".error");
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The limit of 10 s lies inside the 15 s of waitFor, so a stuck run comes back as timedOut
      // and not as an unexplained waiting.
      w = watchStep(action, error, isAlive(pid), elapsed, 10);
      return w.result != WatchResult::waiting;
    }, 15);
    return w;
  }

  Store store;
  CLIPaths paths{store.root};
  std::string dravo, cliPivla;
  pid_t supervisor = -1;
  std::vector<pid_t> runners;
};

TEST_F(CommandLineRunTest, ProbeFindsTheRunAndSuspendFinishes) {
  startCLI({"fifo"});
  Facts facts = probe(store.bundle, paths);
  int32_t runner = runners[0];
  // The supervisor does not count as a user of the disk, which would otherwise trip the check for
  // several holders.
  EXPECT_EQ(facts.diskPids, std::vector<int32_t>{runner});
  ASSERT_TRUE(facts.supervisor);
  EXPECT_EQ(facts.supervisor->pid, supervisor);
  EXPECT_EQ(facts.processes.at(runner).ppid, supervisor);
  EXPECT_EQ(facts.processes.at(supervisor).executableName, "dravo");
  EXPECT_TRUE(facts.fifoReady);
  EXPECT_EQ(facts.pausedMarker, store.root + "/.dravo/run/Win.paused");
  EXPECT_EQ(facts, probe(store.bundle, paths)) << "facts compare equal while nothing changes";

  Plan p = plan(Action::suspend, facts);
  ASSERT_EQ(p.kind, Plan::Kind::suspend);
  // A leftover from an earlier attempt. Execute has to clear it before the watch begins; if it
  // stayed, the first poll would read "old" and report a refusal.
  writeText(SuspendState::directory(store.bundle.url) + ".error", "old");
  execute(p, facts.pausedMarker);
  EXPECT_EQ(watch(Action::suspend, runner), (Watch{WatchResult::finished, ""}));
  EXPECT_TRUE(exists(SuspendState::directory(store.bundle.url) + "/state.bin"));
  EXPECT_FALSE(exists(SuspendState::directory(store.bundle.url) + ".error"));
  // A run that was not paused gets the suspend line alone, with no "resume" before it.
  EXPECT_EQ(fifoLog(runner), "suspend " + SuspendState::directory(store.bundle.url) + "\n");
  // The supervisor ends with its runner and takes its record along.
  ASSERT_EQ(::waitpid(supervisor, nullptr, 0), supervisor);
  // Already waited for, so TearDown must not signal this pid, which the system may give to another
  // process.
  supervisor = -1;
  EXPECT_EQ(verify(probe(store.bundle, paths)).reason,
            "VM dravo ile başlatılmamış (gözetmen kaydı yok); yalnız penceresi öne getirilebilir");
}

TEST_F(CommandLineRunTest, SuspendRefusedByTheRunner) {
  startCLI({"fifo"});
  // With this file in the bundle the fake runner declines the request and leaves its reason in the
  // ".error" file, where the watch picks it up.
  writeText(store.bundle.url + "/refuse-suspend", "");
  Facts facts = probe(store.bundle, paths);
  execute(plan(Action::suspend, facts), facts.pausedMarker);
  EXPECT_EQ(watch(Action::suspend, runners[0]), (Watch{WatchResult::refused, "cihaz meşgul"}));
  // A refused suspend leaves the VM running, so the run can still be used or stopped afterwards.
  EXPECT_TRUE(isAlive(runners[0]));
}

TEST_F(CommandLineRunTest, StopOfAPausedRunWakesResumesAndSignals) {
  startCLI({"fifo"});
  int32_t runner = runners[0];
  writeText(paths.runDir() + "/Win.paused", "");
  ::kill(runner, SIGSTOP);
  // The stop has to be visible before the probe, or the plan would be made for a running process
  // and lack the wake step.
  ASSERT_TRUE(waitFor([&] { return processFacts(runner) && processFacts(runner)->stopped; }));
  Facts facts = probe(store.bundle, paths);
  Plan p = plan(Action::stop, facts);
  EXPECT_TRUE(p.wake);
  EXPECT_EQ(p.softResumeFIFO, facts.fifoPath);
  execute(p, facts.pausedMarker);
  // Removed along with the stop; left behind, it would make the next run look paused wherever its
  // runner says nothing.
  EXPECT_FALSE(exists(facts.pausedMarker));
  EXPECT_EQ(watch(Action::stop, runner).result, WatchResult::finished);
  EXPECT_EQ(fifoLog(runner), "resume\n") << "SIGCONT first, so the runner could read the line before SIGTERM";
}

TEST_F(CommandLineRunTest, RestartGoesToTheSupervisor) {
  // Two script lines, one for the first runner and one for its replacement.
  startCLI({"fifo", "fifo"});
  int32_t old = runners[0];
  Facts facts = probe(store.bundle, paths);
  Plan p = plan(Action::restart, facts);
  ASSERT_EQ(p.kind, Plan::Kind::restart);
  execute(p, facts.pausedMarker);
  // For a restart, finished means that the old runner has ended. The new one appears later, hence
  // the second wait for a verified run with another pid.
  EXPECT_EQ(watch(Action::restart, old).result, WatchResult::finished);
  ASSERT_TRUE(waitFor([&] {
    auto v = verify(probe(store.bundle, paths));
    return v.isVerified() && v.pivla != old;
  }));
  // Listed as well, so that TearDown ends the replacement too.
  runners.push_back(verify(probe(store.bundle, paths)).pivla);
  EXPECT_EQ(countLines(store.fakeDir + "/dravo.log", "restart"), 1);
}

TEST_F(CommandLineRunTest, ADisposableDiskIsFoundAndThisProcessIgnored) {
  // The runner works on the session's clone; this process holds the configured disk.
  std::string clone = store.bundle.url + "/.deneme/disk.raw";
  writeText(clone, "clone");
  // Held open during the probe, so this process is itself a user of the configured disk and would
  // be reported if the probe did not leave its own pid out.
  int own = ::open(store.bundle.diskURL().c_str(), O_RDONLY);
  store.script({"hold"});
  std::string d = "FAKE_PIVLA_DIR=" + store.fakeDir, disk = "HV_DISK=" + clone;
  char* envp[] = {d.data(), disk.data(), nullptr};
  char* argv[] = {cliPivla.data(), nullptr};
  pid_t holder;
  ASSERT_EQ(posix_spawn(&holder, cliPivla.c_str(), nullptr, nullptr, argv, envp), 0);
  // Recorded before the checks, so that TearDown ends it even if one of them fails.
  runners.push_back(holder);
  // The file named after the pid shows that the fake has the clone open; a probe made earlier
  // could find no holder.
  ASSERT_TRUE(waitFor([&] { return exists(store.fakeDir + "/held-" + std::to_string(holder)); }));
  Facts facts = probe(store.bundle, paths);
  EXPECT_EQ(facts.diskPids, std::vector<int32_t>{holder});
  EXPECT_EQ(facts.processes.at(holder).executableName, "pivla");
  ::close(own);
}

// Two VMs over one disk image: the runner started for the other bundle holds the disk, but it
// is not this VM's run.
TEST_F(CommandLineRunTest, ARunnerOfAnotherVMOverTheSameDiskIsNotThisOnes) {
  const std::string other = store.dir / "Other.vm";
  std::filesystem::create_directories(other);
  // Verification is not awaited because it cannot succeed for this bundle: the runner found on the
  // disk belongs to the other one.
  startCLI({"fifo"}, {"HV_BUNDLE=" + other}, false);
  std::vector<int32_t> holders;
  ASSERT_TRUE(waitFor([&] {
    holders = ProcessQueries::externalUsers(store.bundle.diskURL());
    return !holders.empty();
  }));
  // startCLI returned before it recorded any runner, so the holders found on the disk are handed
  // to TearDown here.
  runners = holders;
  // The disk does have a user, as the wait above proved, but the probe keeps just those of its own
  // bundle. Without that, an action on this VM would hit the other one.
  EXPECT_TRUE(probe(store.bundle, paths).diskPids.empty());
  EXPECT_TRUE(ProcessQueries::usersOfBundle(holders, store.bundle.url).empty());
  EXPECT_EQ(ProcessQueries::usersOfBundle(holders, other), holders);
  // A link to the bundle names the same VM.
  std::filesystem::create_symlink(other, store.dir / "link.vm");
  EXPECT_EQ(ProcessQueries::usersOfBundle(holders, store.dir / "link.vm"), holders);
}

TEST_F(CommandLineRunTest, SignalFailuresAreReported) {
  Plan stop;
  stop.kind = Plan::Kind::stop;
  // This is 2147483632, far above the highest pid Linux hands out, so the signal is sure to fail
  // without reaching a process.
  stop.pivla = 0x7ffffff0;
  writeText(paths.runDir() + "/Win.paused", "");
  try {
    execute(stop, paths.runDir() + "/Win.paused");
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.description(), "pivla'a (pid 2147483632) sinyal gönderilemedi");
  }
  EXPECT_TRUE(exists(paths.runDir() + "/Win.paused")) << "the marker stays when nothing was delivered";
  // Just the reason is filled in. Executing such a plan throws instead of quietly doing nothing,
  // so a caller that skipped the check still learns of the refusal.
  Plan refused;
  refused.reason = "gerekçe";
  EXPECT_THROW(execute(refused, ""), Failure);
}

}  // namespace
}  // namespace kelto
