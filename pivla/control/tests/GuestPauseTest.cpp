// The pause owner: when a pause is allowed, what it tells this process and others, how it answers
// requests from other processes (and ignores forged ones), its readiness announcement, and the
// shutdown that releases a paused guest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/runner-control/RunnerPauseState.h"
#include "pivla/control/GuestPause.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {
namespace {

using notify::DistributedNotification;

// An invented process id, given both to the runner's bus connection and to GuestPause; requests
// must name it as their object, in the text form "4242".
constexpr pid_t kRunnerPid = 4242;

// Member order matters: the bus must exist before the three centres connect to it, and pause,
// which holds a pointer to runnerCenter, is declared after it and so is destroyed first.
struct GuestPauseFixture {
  runloop::TestLoop loop;
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter runnerCenter{bus->connect(kRunnerPid, ::getuid())};
  notify::DistributedNotificationCenter app{bus->connect(77, ::getuid())};
  // Differs from app in its user id, not just its process id, which makes its requests those of
  // another user.
  notify::DistributedNotificationCenter stranger{bus->connect(78, ::getuid() + 1)};
  std::shared_ptr<davoz::HVMachine> machine;
  // The lambda reads machine at each call, so a test can start with none and have pause find the
  // one makeMachine creates later. The empty last field names no state file.
  GuestPause pause{{[this] { return machine; }, &runnerCenter, kRunnerPid, {}}};
  std::vector<std::string> posts;  // what other processes heard from the runner
  int localChanges = 0;
  notify::ObserverToken local;

  GuestPauseFixture() {
    for (const char* name : {GuestPause::changedName, GuestPause::readyName}) {
      app.addObserver(name, std::nullopt, nullptr, [this](const DistributedNotification& n) {
        // Keeps what follows the last dot of the name, then the object and the values present: a
        // change reads "guestPauseChanged 4242 paused=1 auto=1", while a readiness notice without
        // those keys is just "guestPauseReady 4242".
        std::string text = n.name.substr(n.name.rfind('.') + 1) + " " + n.object.value_or("-");
        for (const char* key : {"paused", "auto"}) {
          if (auto v = notify::textValue(n.userInfo, key)) text += std::string(" ") + key + "=" + *v;
        }
        if (n.senderPID == kRunnerPid) posts.push_back(text);
      });
    }
    // The default centre is shared by the whole process, so the observer is limited to this pause
    // object and removed in the destructor; its callback holds a pointer to the fixture.
    local = notify::NotificationCenter::defaultCenter().addObserver(
        GuestPause::changedLocal, &pause, nullptr, [this](const notify::Notification&) { ++localChanges; });
  }
  ~GuestPauseFixture() { notify::NotificationCenter::defaultCenter().removeObserver(local); }
  void makeMachine() { machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1); }
  void request(notify::DistributedNotificationCenter& from, const std::string& object, notify::UserInfo info) {
    from.post(GuestPause::requestName, object, info);
    // Running the loop until idle lets the request and its answer through before the caller looks
    // at posts.
    loop.runUntilIdle();
  }
};

TEST(GuestPauseTest, PausingNeedsAMachineAndEveryChangeIsToldHereAndToOthers) {
  GuestPauseFixture f;
  EXPECT_FALSE(f.pause.setPaused(true, GuestPause::Reason::user)) << "no machine yet";
  EXPECT_TRUE(f.posts.empty());
  f.makeMachine();
  EXPECT_TRUE(f.pause.setPaused(true, GuestPause::Reason::auto_));
  EXPECT_TRUE(f.machine->isPaused());
  EXPECT_FALSE(f.pause.setPaused(true, GuestPause::Reason::user)) << "already paused";
  EXPECT_TRUE(f.pause.setPaused(false, GuestPause::Reason::user));
  EXPECT_FALSE(f.machine->isPaused());
  EXPECT_EQ(f.pause.reason(), GuestPause::Reason::user);
  // Of the four calls above, two were refused, and a refused call counts as no change: only the
  // pause and the resume are told.
  EXPECT_EQ(f.localChanges, 2);
  EXPECT_EQ(f.posts, (std::vector<std::string>{"guestPauseChanged 4242 paused=1 auto=1",
                                               "guestPauseChanged 4242 paused=0 auto=0"}));
}

TEST(GuestPauseTest, RequestsAreObeyedOnlyFromThisUserForThisRunnerAndAlwaysAnswered) {
  GuestPauseFixture f;
  f.makeMachine();
  f.pause.installIPC();
  f.loop.runUntilIdle();
  // Installing with a machine present announces readiness; clearing that leaves only answers to
  // requests in posts.
  f.posts.clear();
  f.request(f.stranger, "4242", {{"paused", std::string("1")}});
  f.request(f.app, "4243", {{"paused", std::string("1")}});
  // As a number "+4242" would equal the runner's id, but the object is not accepted in that form.
  f.request(f.app, "+4242", {{"paused", std::string("1")}});
  EXPECT_FALSE(f.pause.isPaused()) << "a forgery, another runner's request and an odd pid change nothing";
  EXPECT_TRUE(f.posts.empty());

  f.request(f.app, "4242", {{"paused", std::string("1")}});
  EXPECT_TRUE(f.pause.isPaused());
  EXPECT_EQ(f.pause.reason(), GuestPause::Reason::external);
  // The guest is already paused, so nothing changes, yet the sender still gets the state. That is
  // why three requests give three posts below, the first two alike.
  f.request(f.app, "4242", {{"paused", std::string("1")}});
  f.request(f.app, "4242", {{"paused", int64_t(1)}});  // not a text: a resume
  EXPECT_FALSE(f.pause.isPaused());
  EXPECT_EQ(f.posts, (std::vector<std::string>{"guestPauseChanged 4242 paused=1 auto=0",
                                               "guestPauseChanged 4242 paused=1 auto=0",
                                               "guestPauseChanged 4242 paused=0 auto=0"}));
}

TEST(GuestPauseTest, ReadinessIsAnnouncedOnceTheMachineExistsWithinTheRetryWindow) {
  GuestPauseFixture f;
  f.pause.installIPC();
  // Three seconds of retries pass without a machine and nothing is posted. The machine's creation
  // triggers no notice by itself; a later retry, due within the next half second, finds it.
  f.loop.advance(3.0);
  EXPECT_TRUE(f.posts.empty());
  f.makeMachine();
  f.loop.advance(0.5);
  EXPECT_EQ(f.posts, (std::vector<std::string>{"guestPauseReady 4242"}));
  f.loop.advance(60);
  EXPECT_EQ(f.posts.size(), 1u) << "announced once";
}

TEST(GuestPauseTest, ShutdownReleasesAPausedGuestAtOnceAndRefusesLaterPauses) {
  GuestPauseFixture f;
  f.makeMachine();
  ASSERT_TRUE(f.pause.setPaused(true, GuestPause::Reason::user));
  f.posts.clear();
  int shuttingDown = 0;
  // With no object given, the notice is taken from any sender. The callback refers to a local
  // counter, so the token has to be removed before the test returns.
  auto token = notify::NotificationCenter::defaultCenter().addObserver(
      GuestPause::shuttingDownLocal, nullptr, nullptr, [&](const notify::Notification&) { ++shuttingDown; });
  f.pause.prepareGuestForShutdown();
  // The machine is checked before the loop runs, because a paused guest must be let go within the
  // call itself; the owner's state and the notices are checked after the loop.
  EXPECT_FALSE(f.machine->isPaused()) << "released before the main queue runs";
  f.loop.runUntilIdle();
  EXPECT_TRUE(f.pause.isShuttingDown());
  EXPECT_FALSE(f.pause.isPaused());
  EXPECT_EQ(shuttingDown, 1);
  EXPECT_EQ(f.posts, (std::vector<std::string>{"guestPauseChanged 4242 paused=0 auto=0"}));
  EXPECT_FALSE(f.pause.setPaused(true, GuestPause::Reason::user));
  // Requests are still heard after shutdown has begun, so another process asking for a pause
  // learns that the guest is not paused instead of waiting for an answer.
  f.pause.installIPC();
  f.loop.runUntilIdle();
  f.posts.clear();
  f.request(f.app, "4242", {{"paused", std::string("1")}});
  EXPECT_EQ(f.posts, (std::vector<std::string>{"guestPauseChanged 4242 paused=0 auto=0"}))
      << "a refused request is answered with the state";
  notify::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(GuestPauseTest, DemonstrationModeTogglesWithoutAMachineAndTellsNoOtherProcess) {
  GuestPauseFixture f;
  // No machine is ever made here, so without the demonstration both calls below would be refused.
  // Local observers still hear the two changes.
  f.pause.setDemoMode(true);
  EXPECT_TRUE(f.pause.setPaused(true, GuestPause::Reason::user));
  EXPECT_TRUE(f.pause.setPaused(false, GuestPause::Reason::user));
  f.loop.runUntilIdle();
  EXPECT_TRUE(f.posts.empty());
  EXPECT_EQ(f.localChanges, 2);
}

TEST(GuestPauseTest, TheWindowsOverlaysSeeAndDriveTheSamePause) {
  GuestPauseFixture f;
  // The same object seen through the window's interface, so a change made on either side must show
  // on the other.
  WindowPause& overlays = f.pause;
  overlays.enableDemoMode();
  EXPECT_TRUE(f.pause.demoMode());
  ASSERT_TRUE(f.pause.setPaused(true, GuestPause::Reason::auto_));
  EXPECT_TRUE(overlays.paused());
  EXPECT_TRUE(overlays.pausedAutomatically());
  // Resuming through the overlay replaces the reason auto_ with user, as a direct call with that
  // reason would.
  overlays.resumeByUser();
  EXPECT_FALSE(f.pause.isPaused());
  EXPECT_EQ(f.pause.reason(), GuestPause::Reason::user);
  EXPECT_FALSE(overlays.pausedAutomatically());
  ASSERT_TRUE(f.pause.setPaused(true, GuestPause::Reason::external));
  EXPECT_TRUE(overlays.paused());
  EXPECT_FALSE(overlays.pausedAutomatically()) << "another process's pause is not an automatic one";
  EXPECT_FALSE(overlays.shuttingDown());
  f.pause.prepareGuestForShutdown();
  f.loop.runUntilIdle();
  EXPECT_TRUE(overlays.shuttingDown());
  EXPECT_FALSE(overlays.paused());
}

// The window's pause item: a pause is offered while one would take effect (a machine or the
// demonstration, and no shutdown), and the item's pause and resume are a person's.
TEST(GuestPauseTest, TheWindowsPauseItemTogglesAPersonsPauseWhileOneWouldTakeEffect) {
  GuestPauseFixture f;
  WindowPause& item = f.pause;
  EXPECT_FALSE(item.available()) << "no machine, no demonstration";
  item.enableDemoMode();
  EXPECT_TRUE(item.available());
  // The demonstration is switched off before the machine is made, so the availability checked next
  // can come only from the machine.
  f.pause.setDemoMode(false);
  f.makeMachine();
  EXPECT_TRUE(item.available());
  ASSERT_TRUE(f.pause.setPaused(true, GuestPause::Reason::auto_));
  // The first toggle ends a pause that the automatic side began; the second starts a new one,
  // whose reason is then user and no longer auto_.
  item.toggle();
  EXPECT_FALSE(f.pause.isPaused());
  item.toggle();
  EXPECT_TRUE(item.paused());
  EXPECT_EQ(f.pause.reason(), GuestPause::Reason::user);
  f.pause.prepareGuestForShutdown();
  f.loop.runUntilIdle();
  EXPECT_FALSE(item.available()) << "shutting down";
  item.toggle();
  EXPECT_FALSE(item.paused()) << "no pause while shutting down";
}

TEST(GuestPauseTest, TheOverlaysStartOfThePauseIPCAnnouncesReadiness) {
  GuestPauseFixture f;
  f.makeMachine();
  WindowPause& overlays = f.pause;
  overlays.installPauseIPC();
  // The machine already exists, so readiness goes out without advancing the clock.
  f.loop.runUntilIdle();
  EXPECT_EQ(f.posts, (std::vector<std::string>{"guestPauseReady 4242"}));
  f.request(f.app, "4242", {{"paused", std::string("1")}});
  EXPECT_TRUE(overlays.paused());
}

TEST(GuestPauseTest, TheStateFileFollowsEveryChangeWhoeverMadeIt) {
  runloop::TestLoop loop;
  // The process id in the folder name keeps test processes running at the same time out of each
  // other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("guest-pause-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "vm.fifo.state").string();
  // A file left by an earlier run of another runner.
  std::ofstream(file) << kelto::RunnerPauseState{99, true}.text();
  std::shared_ptr<davoz::HVMachine> machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1);
  // Reads the file afresh each time and compares the parsed state, so the test does not depend on
  // the exact text.
  auto said = [&] {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return kelto::RunnerPauseState::parse(text.str());
  };
  {
    // Construction alone replaces the old content: process 99, paused, becomes this runner, not
    // paused. There is no notification centre here, so the file does not depend on one.
    GuestPause pause{{[&] { return machine; }, nullptr, kRunnerPid, file}};
    EXPECT_EQ(said(), (kelto::RunnerPauseState{kRunnerPid, false}));
    struct Step {
      bool paused;
      GuestPause::Reason reason;
    };
    // The steps alternate between pausing and resuming because setPaused returns false when
    // nothing changes, which would fail the assertion. The reason varies too, but only the process
    // id and the paused flag are compared.
    for (const Step& step : {Step{true, GuestPause::Reason::auto_}, Step{false, GuestPause::Reason::external},
                             Step{true, GuestPause::Reason::user}}) {
      ASSERT_TRUE(pause.setPaused(step.paused, step.reason));
      EXPECT_EQ(said(), (kelto::RunnerPauseState{kRunnerPid, step.paused}));
    }
    // The last step left the guest paused, so the file has to turn from paused to not paused here.
    pause.announceShuttingDown();
    EXPECT_EQ(said(), (kelto::RunnerPauseState{kRunnerPid, false}));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pivla
