// Pre-update snapshots: the decision table, pruning, the responder's outcomes and answers, and
// the sender check with requests posted by real processes over a private bus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/library/CloneSupport.h"
#include "core/library/UpdateGuardPolicy.h"
#include "core/library/tests/SnapshotTestSupport.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/runloop/TestLoop.h"

namespace kelto {
namespace {

using namespace librarytest;
using std::chrono::seconds;
using Outcome = UpdateGuardResponder::Outcome;
using notify::textValue;

// Checks the policy as pure functions first, then the responder with a real child process in the
// runner's place. The fixture puts the bundle on an xfs loop volume, gathers answers over an
// in-process bus and records, through the disk warmer hook, whether the child was stopped while a
// snapshot was taken. The final test goes over a private session bus instead, with helper
// processes posting requests under different identities. There the outcomes gathered by the
// observer show which sender was accepted.
TEST(UpdateGuardPolicyTest, DecisionTable) {
  SnapshotTime now = utc(2025, 3, 1, 12, 0, 0);
  const auto take = UpdateGuardDecision::taking();
  const auto skip = UpdateGuardDecision::skip;
  struct Row {
    bool enabled, disposable, running;
    std::string phase;
    std::optional<int> ago;  // seconds before now of the last pre-update snapshot
    UpdateGuardDecision decision;
  };
  // Disposable mode is reported before a stopped VM. Turning the guard off blocks guest phases
  // such as download but not a manual request. The limits are exclusive: a manual request is
  // refused at 30 s and taken at 60 s, an install is refused at 5 hours and taken at 6.
  const Row rows[] = {
      {true, true, false, "manual", std::nullopt, skip("Deneme modu açık: değişiklikler zaten kapanışta atılacak")},
      {true, false, false, "manual", std::nullopt, skip("VM çalışmıyor")},
      {false, false, true, "download", std::nullopt, skip("Güncelleme öncesi yedek kapalı (Yapılandırma > Yedekleme)")},
      {false, false, true, "manual", std::nullopt, take},
      {true, false, true, "Manual", std::nullopt, take},
      {true, false, true, "manual", 30, skip("Az önce alındı")},
      {true, false, true, "manual", 60, take},
      {true, false, true, "install", 5 * 3600, skip("Bu güncelleme turu için yedek zaten var")},
      {true, false, true, "install", 6 * 3600, take},
      {true, false, true, "install", -100, take},  // a snapshot dated in the future never blocks
      {true, false, true, "manual", 0, skip("Az önce alındı")},
  };
  for (const auto& r : rows) {
    std::optional<SnapshotTime> last;
    // A negative value puts the last snapshot after now: -100 means 100 seconds ahead.
    if (r.ago) last = now - seconds(*r.ago);
    // In the failure text -1 stands for no earlier snapshot.
    EXPECT_EQ(UpdateGuardPolicy::decide(r.enabled, r.disposable, r.running, r.phase, last, now), r.decision)
        << r.phase << " " << r.ago.value_or(-1);
  }
  EXPECT_EQ(UpdateGuardPolicy::displayName("Kurulum"), "Güncelleme öncesi — Kurulum");
}

TEST(UpdateGuardPolicyTest, PruningKeepsAtLeastOne) {
  std::vector<VMSnapshot> list;
  // The names are out of date order on purpose of the check: pruning has to sort them. Just the
  // first three carry the -guncelleme suffix, so the other two must neither be deleted nor
  // counted.
  for (const char* name : {"2025-03-01_00-00-00-guncelleme", "2025-03-03_00-00-00-guncelleme",
                           "2025-03-02_00-00-00-guncelleme", "2025-03-04_00-00-00-otomatik", "2025-03-05_00-00-00"})
    list.emplace_back(name, name);
  // Keeping two leaves 03-03 and 03-02, so 03-01 goes. Keeping zero still leaves the newest,
  // 03-03, and lists the rest from newest to oldest. A negative count behaves like one.
  EXPECT_EQ(UpdateGuardPolicy::toPrune(list, 2), std::vector<VMSnapshot>{list[0]});
  EXPECT_EQ(UpdateGuardPolicy::toPrune(list, 0), (std::vector<VMSnapshot>{list[2], list[0]}));
  EXPECT_EQ(UpdateGuardPolicy::toPrune(list, -3), UpdateGuardPolicy::toPrune(list, 1));
}

class UpdateGuardResponderTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here ends SetUp early, but gtest still calls TearDown, which
  // therefore has to cope with a child that was never started.
  void SetUp() override {
    std::string why;
    xfs = LoopVolume::make("xfs", why);
    if (!xfs) GTEST_SKIP() << why;
    VMConfig config;
    config.name = "Win";
    runner.bundle = VMBundle(*xfs / "Win.vm", config);
    runner.bundle.save();
    randomFile(runner.bundle.diskURL(), 1);
    // The child only has to exist: its pid can be stopped and continued like a runner's, and its
    // state read back.
    const char* argv[] = {"sleep", "600", nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    runner.state = RunnerProcessState::running;
    runner.pid = child;
    // The tests look at answers right after handle returns and run no loop, so they rely on the
    // answer being delivered within the call.
    center.addObserver(GuestIPC::updateGuardResult, std::nullopt, nullptr,
                       [this](const notify::DistributedNotification& n) { answers.push_back(n); });
    // The hook runs in the middle of taking a snapshot, which makes it the place to see whether
    // the child is frozen at that moment; 'T' is the state of a stopped process.
    VMBundle::setDiskWarmer([this](const std::vector<std::string>&) { stateDuringTake = settledState(child, true); });
  }
  void TearDown() override {
    // The hook is static and holds this fixture's pointer, so it must be cleared before the
    // fixture goes away. The check on child below matters too: kill with pid -1 would signal every
    // process this user may signal.
    VMBundle::setDiskWarmer(nullptr);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  Outcome handle(const std::map<std::string, std::string>& info, SnapshotTime now) {
    return UpdateGuardResponder::handle(runner, child, info, now, center);
  }

  // Snapshot folder names are spelled from times, and the expected names are written in UTC.
  ScopedTimeZone zone{"UTC"};
  std::unique_ptr<LoopVolume> xfs;
  UpdateGuardRunner runner;
  pid_t child = -1;
  // Stays 0 until the warmer hook runs, which lets a test prove that no snapshot was started.
  char stateDuringTake = 0;
  // Declared before center because members are initialised in order and center connects through
  // it.
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter center{bus->connect(::getpid(), ::getuid())};
  std::vector<notify::DistributedNotification> answers;
};

TEST_F(UpdateGuardResponderTest, ManualRequestTakesPrunesAndAnswers) {
  // A manual request must go through even with the guard turned off.
  runner.bundle.config.updateGuard = false;
  // Three old backups plus the new one make four. Two are kept, the new one and that of 3 January,
  // which gives the 2 in the message below.
  for (int day = 1; day <= 3; ++day) runner.bundle.takeSnapshot(utc(2020, 1, day, 0, 0, 0), "-guncelleme", std::nullopt, "");
  Outcome outcome = handle({{"phase", "manual"}, {"title", "Elle"}, {"detail", "KB5034441"}, {"seq", "9"}},
                           std::chrono::system_clock::now());
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.notify);
  EXPECT_TRUE(outcome.name.ends_with("-guncelleme"));
  EXPECT_EQ(outcome.message, "Win: güncelleme öncesi yedek alındı (" + outcome.name + "), 2 eski güncelleme yedeği silindi");
  // The child was stopped during the snapshot and must be running again afterwards.
  EXPECT_EQ(stateDuringTake, 'T');
  EXPECT_NE(settledState(child, false), 'T');
  auto entries = runner.bundle.snapshotEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title(), "Güncelleme öncesi — Elle");
  EXPECT_EQ(entries[0].notes(), "KB5034441");
  EXPECT_EQ(entries[1].name(), "2020-01-03_00-00-00-guncelleme");

  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].object, std::to_string(child));
  // Everything travels as text: ok is "1" or "0", and seq comes back just as it was sent so that
  // the asker can match the answer to its request.
  EXPECT_EQ(answers[0].userInfo, (notify::UserInfo{{"ok", std::string("1")}, {"name", outcome.name},
                                                    {"message", outcome.message}, {"seq", std::string("9")}}));

  // 30 s later by hand: debounced; a guest phase: within the cooldown, not shown to the user.
  SnapshotTime taken = *runner.bundle.lastUpdateGuardSnapshotDate();
  EXPECT_EQ(handle({{"phase", "manual"}}, taken + seconds(30)), (Outcome{false, "", "Az önce alındı", true}));
  // Without this the guest phase below would be refused for the disabled guard and never reach the
  // cooldown.
  runner.bundle.config.updateGuard = true;
  // A request without a phase counts as a guest phase, so the 6 hour limit applies and the user is
  // not notified. Its missing seq is answered as "0".
  EXPECT_EQ(handle({}, taken + seconds(5 * 3600)), (Outcome{false, "", "Bu güncelleme turu için yedek zaten var", false}));
  ASSERT_TRUE(textValue(answers.back().userInfo, "seq"));
  EXPECT_EQ(*textValue(answers.back().userInfo, "seq"), "0");
  EXPECT_EQ(*textValue(answers.back().userInfo, "ok"), "0");
}

TEST_F(UpdateGuardResponderTest, PausedRunnersAndStates) {
  // Paused by SIGSTOP: taken without any signal, so the runner stays stopped.
  ::kill(child, SIGSTOP);
  // Signals take effect a little later, so wait for the stop before the runner state claims it.
  ASSERT_EQ(settledState(child, true), 'T');
  runner.state = RunnerProcessState::paused;
  Outcome outcome = handle({{"phase", "manual"}}, std::chrono::system_clock::now());
  EXPECT_TRUE(outcome.ok) << outcome.message;
  // Leaves time for a wrongly sent SIGCONT to show; checking at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(processState(child), 'T') << "a hard-paused runner was woken";
  ::kill(child, SIGCONT);
  ASSERT_NE(settledState(child, false), 'T');

  // Paused softly: frozen with the request's pid, and running afterwards.
  runner.pausedSoftly = true;
  // Clears the 'T' from the first snapshot, so the check below can only pass if the hook ran
  // again.
  stateDuringTake = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new folder name
  // The 120 s added to the time take the request past the 60 s debounce started by the snapshot
  // above.
  EXPECT_TRUE(handle({{"phase", "manual"}}, std::chrono::system_clock::now() + seconds(120)).ok);
  EXPECT_EQ(stateDuringTake, 'T');
  EXPECT_NE(settledState(child, false), 'T');

  // Just running and paused allow a backup; these four states all give the same answer.
  for (auto state : {RunnerProcessState::shuttingDown, RunnerProcessState::stopped, RunnerProcessState::external, RunnerProcessState::restarting}) {
    runner.state = state;
    EXPECT_EQ(handle({{"phase", "manual"}}, std::chrono::system_clock::now()), (Outcome{false, "", "VM çalışmıyor", true}));
  }
  runner.state = RunnerProcessState::running;
  runner.disposable = true;
  EXPECT_EQ(handle({}, std::chrono::system_clock::now()).message, "Deneme modu açık: değişiklikler zaten kapanışta atılacak");
}

TEST_F(UpdateGuardResponderTest, AFileSystemWithoutClonesIsNotTriedAndTheAnswerSaysWhy) {
  runner.clonesSupported = false;
  const Outcome outcome = handle({{"phase", "manual"}, {"seq", "4"}}, std::chrono::system_clock::now());
  EXPECT_EQ(outcome, (Outcome{false, "", std::string("Win: güncelleme öncesi yedek alınamadı: ") +
                                             CloneSupport::unsupportedText, true}));
  EXPECT_EQ(stateDuringTake, 0) << "the runner was frozen for a backup that cannot be made";
  // The refusal must leave no half-made snapshot folder behind.
  EXPECT_TRUE(runner.bundle.snapshots().empty());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*textValue(answers[0].userInfo, "ok"), "0");
  EXPECT_EQ(*textValue(answers[0].userInfo, "message"), outcome.message);
  // A refusal of the policy comes first: it says the more useful thing.
  runner.disposable = true;
  EXPECT_EQ(handle({}, std::chrono::system_clock::now()).message, "Deneme modu açık: değişiklikler zaten kapanışta atılacak");
}

// A process with a pipe on its standard input; closing it lets the child exit.
struct Poster {
  pid_t pid = -1;
  int input = -1, output = -1;
  // Reads byte by byte and stops at the newline. If the child exits without writing, read returns
  // 0 and the result is an empty string instead of an endless wait.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(output, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void go() { EXPECT_EQ(::write(input, "go\n", 3), 3); }
  // The input is closed before the wait: a shell still blocked in its read would otherwise keep
  // waitpid waiting forever.
  ~Poster() {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Starts `prefix...` sh, which waits for a line and then becomes the post tool, posting the
// request with `object` (or its own pid when empty) and the given user info.
std::unique_ptr<Poster> startPoster(const std::vector<std::string>& prefix, const std::string& address,
                                    const std::string& object, const std::vector<std::string>& info) {
  auto poster = std::make_unique<Poster>();
  int in[2], out[2];
  // Several posters live at once, so the pipe ends must not leak into later children, where an
  // inherited write end would hide the end of file. The dup2 actions below make copies without the
  // close-on-exec flag, so the child keeps only its standard input and output.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = prefix;
  // With sh -c the first word after the script is $0, here the tool, followed by address, name and
  // object; shift 3 leaves the user info in "$@". Since exec keeps the pid, $$ is also the pid of
  // the process that posts, and equals the pid held by the Poster.
  std::string script = "read go; obj=\"$3\"; [ -z \"$obj\" ] && obj=$$; t=\"$0\"; a=\"$1\"; n=\"$2\"; shift 3; exec \"$t\" \"$a\" \"$n\" \"$obj\" \"$@\"";
  for (std::string a : {std::string("sh"), std::string("-c"), script, std::string(NOTIFY_POST_TOOL), address,
                        std::string(GuestIPC::updatePending), object})
    args.push_back(a);
  args.insert(args.end(), info.begin(), info.end());
  // These pointers lead into the strings of args, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawnp(&poster->pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed here by now, so readLine gets an end of file once the child is
  // gone.
  poster->input = in[1];
  poster->output = out[0];
  return poster;
}

TEST(UpdateGuardObserveTest, OnlyTheRunnerItselfIsAnswered) {
  notify::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  runloop::TestLoop loop;
  // The bus and the posters are other processes: on a loaded machine their messages may take
  // longer than the loop's usual wait for outside events.
  loop.limits.externalWaitNanos = 60'000'000'000;
  base::testing::ScratchDir dir("kelto-update-guard");
  UpdateGuardRunner runner;
  runner.bundle = VMBundle(dir / "Win.vm", VMConfig());
  runner.bundle.config.name = "Win";
  runner.bundle.config.updateGuard = false;  // a guest phase is then answered with a skip
  // In this state an accepted request ends in a skip, so the test needs no volume that can clone.
  runner.state = RunnerProcessState::shuttingDown;

  notify::DistributedNotificationCenter center(notify::SessionBusBackend::connect(bus.address()));
  std::vector<notify::DistributedNotification> answers;
  center.addObserver(GuestIPC::updateGuardResult, std::nullopt, runloop::DispatchQueue::main(),
                     [&](const notify::DistributedNotification& n) { answers.push_back(n); });
  std::vector<Outcome> outcomes;
  // The runner is fetched through the callback rather than stored, so an assignment to the local
  // variable changes what the responder sees for later requests.
  auto token = UpdateGuardResponder::observe(
      center, [&] { return runner; }, [&](const Outcome& o) { outcomes.push_back(o); });
  // Counts the requests as they reach this process; registered after the responder, on the
  // same queue, so the responder has seen a request once it is counted here.
  int requests = 0;
  center.addObserver(GuestIPC::updatePending, std::nullopt, runloop::DispatchQueue::main(),
                     [&](const notify::DistributedNotification&) { ++requests; });
  // Waits for an exact count, so call it after each single post with the running total.
  auto received = [&](int count) { ASSERT_TRUE(loop.runUntil([&] { return requests == count; }, 5)); };

  // The runner: a process of ours that posts as itself once told to.
  auto genuine = startPoster({}, bus.address(), "", {"phase=s:install", "seq=s:5"});
  runner.pid = genuine->pid;
  // Another process of ours naming the runner's pid.
  auto forger = startPoster({}, bus.address(), std::to_string(genuine->pid), {"phase=s:manual"});
  // The object names the right pid, but the message comes from a different process, so it must get
  // no outcome.
  forger->go();
  EXPECT_EQ(forger->readLine(), "posted");
  received(1);
  // Another user's process whose pid the runner state names.
  auto stranger = startPoster({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, bus.address(), "",
                              {"phase=s:manual"});
  // With the runner state naming the stranger's pid, object and sender pid both match and only the
  // user differs. The swap has to last until the request has been counted, because the responder
  // looks the runner up on delivery.
  UpdateGuardRunner strangerRunner = runner;
  strangerRunner.pid = stranger->pid;
  {
    auto saved = runner;
    runner = strangerRunner;
    stranger->go();
    EXPECT_EQ(stranger->readLine(), "posted");
    received(2);
    runner = saved;
  }
  // A request whose object is not a number.
  center.post(GuestIPC::updatePending, "abc");
  received(3);
  // The genuine request goes last, after the three others have been received, so an outcome for
  // one of them would show up as an extra entry below.
  genuine->go();
  EXPECT_EQ(genuine->readLine(), "posted");
  received(4);
  // The answer makes its own trip over the bus and may arrive after the request was counted.
  ASSERT_TRUE(loop.runUntil([&] { return !answers.empty(); }, 5));

  ASSERT_EQ(outcomes.size(), 1u);
  // The guard is off as well, but the VM not running is the reason given first. A guest phase is
  // not shown to the user, hence the final false.
  EXPECT_EQ(outcomes[0], (Outcome{false, "", "VM çalışmıyor", false}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].object, std::to_string(genuine->pid));
  EXPECT_EQ(*textValue(answers[0].userInfo, "seq"), "5");
  EXPECT_EQ(*textValue(answers[0].userInfo, "message"), "VM çalışmıyor");
  // The observer's callbacks refer to locals of this test, so it is removed while they still
  // exist.
  center.removeObserver(token);
}

}  // namespace
}  // namespace kelto
