// The control centre's side of the runner notifications (its VMRunner with the handlers and
// the bridge it installs) against the runner's own pause owner and suspend service, on one
// in-process bus. The VMRunner starts a real child process, so that the pid it keeps is a live
// one; the runner's parts post under that pid, as the runner process itself would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/library/SuspendState.h"
#include "core/runner-control/GuestIPC.h"
#include "core/runner-control/VMRunner.h"
#include "core/runner-control/tests/LiveRunner.h"
#include "pivla/control/tests/QuietWindow.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/SuspendResume.h"
#include "pivla/settings/RunSettings.h"
#include "pivla/window/WindowControl.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"
#include "vmm/snapshot/SuspendError.h"

namespace pivla {
namespace {

struct AppRunnerSeam {
  runloop::TestLoop loop;
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter app{bus->connect(::getpid(), ::getuid())};
  kelto::rctest::LiveRunner live{loop};
  std::shared_ptr<kelto::VMRunner> runner = live.runner();
  pid_t runnerPid = 0;
  std::unique_ptr<notify::DistributedNotificationCenter> runnerCenter;
  std::unique_ptr<kelto::RunnerNotificationBridge> bridge;
  std::vector<std::string> refusals;

  AppRunnerSeam() {
    runner->softPauseHandler = kelto::GuestIPC::softPauseHandler(app);
    runner->suspendHandler = kelto::GuestIPC::suspendHandler(app);
    kelto::RunnerNotificationBridge::Hooks hooks;
    hooks.runners = [this] { return std::vector<std::shared_ptr<kelto::VMRunner>>{runner}; };
    hooks.library = [this] { return std::vector<kelto::VMBundle>{runner->bundle()}; };
    hooks.toolsISO = [] { return std::nullopt; };
    hooks.showSuspendRefusal = [this](const std::string& m) { refusals.push_back(m); };
    bridge = std::make_unique<kelto::RunnerNotificationBridge>(app, hooks);
    live.start();
    runnerPid = live.pid();
    runnerCenter = std::make_unique<notify::DistributedNotificationCenter>(bus->connect(runnerPid, ::getuid()));
  }
  // Lets queue work (the suspend runs on a global queue) come back to the main queue.
  bool settle(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      loop.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
};

TEST(AppRunnerNotificationsTest, SoftPauseGoesFromTheApplicationToTheRunnersGuestAndBack) {
  AppRunnerSeam s;
  ASSERT_GT(s.runnerPid, 0);
  std::shared_ptr<davoz::HVMachine> machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1);
  GuestPause pause{{[&] { return machine; }, s.runnerCenter.get(), s.runnerPid, {}}};
  // The runner announces its pause support once its machine exists; without that announcement
  // the application would stop the whole process instead.
  pause.installIPC();
  s.loop.runUntilIdle();

  s.runner->pause();
  s.loop.runUntilIdle();
  EXPECT_TRUE(s.runner->isPausedSoftly()) << "the readiness announcement did not reach the application";
  EXPECT_TRUE(pause.isPaused());
  EXPECT_TRUE(machine->isPaused());
  EXPECT_EQ(s.runner->state(), kelto::VMRunner::State::paused(s.runnerPid));

  s.runner->resume();
  s.loop.runUntilIdle();
  EXPECT_FALSE(pause.isPaused());
  EXPECT_FALSE(machine->isPaused());

  // The guest paused by the runner's own policy: the application follows the runner's report.
  ASSERT_TRUE(pause.setPaused(true, GuestPause::Reason::auto_));
  s.loop.runUntilIdle();
  EXPECT_EQ(s.runner->state(), kelto::VMRunner::State::paused(s.runnerPid));
  EXPECT_TRUE(s.runner->isPausedSoftly());
  ASSERT_TRUE(pause.setPaused(false, GuestPause::Reason::user));
  s.loop.runUntilIdle();
  EXPECT_EQ(s.runner->state(), kelto::VMRunner::State::running(s.runnerPid));
}

TEST(AppRunnerNotificationsTest, ASuspendRequestReachesTheRunnerAndItsRefusalIsShown) {
  AppRunnerSeam s;
  ASSERT_GT(s.runnerPid, 0);
  SuspendService::Environment env;
  env.settings = settings::readSuspendSettings(s.live.environment());
  ASSERT_TRUE(env.settings.bundle);
  env.center = s.runnerCenter.get();
  env.pid = s.runnerPid;
  SuspendService service(env);
  // No machine: the runner takes the request for its own folder and refuses it as busy.
  service.installRequestObserver();

  s.runner->suspend();
  EXPECT_TRUE(s.runner->suspendPending());
  ASSERT_TRUE(s.settle([&] { return !s.refusals.empty(); })) << "the request or its refusal was not understood";
  EXPECT_FALSE(s.runner->suspendPending());
  EXPECT_EQ(s.refusals, std::vector<std::string>{kelto::SuspendState::refusalMessage(
                            "Win", davoz::SuspendError::refused(SuspendService::busyDetail).description())});
}

// A device the image format does not know, attached while the suspend is under way.
class SeamUnsavable : public davoz::MMIODevice {
 public:
  uint64_t base() const override { return 0x0C00'0000; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}
};

// A window whose state, asked for while the control centre's suspend is under way, comes with
// a second request (as from dravo or the pipe) at that very moment.
class SeamWindow final : public controltest::QuietWindow {
 public:
  std::function<void()> whenAsked;
  std::optional<davoz::SuspendDisplayState> suspendDisplayState() override {
    if (whenAsked) whenAsked();
    return std::nullopt;
  }
};

// The second request is refused as busy, but neither the control centre nor a tool on the reply
// pipe takes that for the outcome of the suspend under way: they get that suspend's own (here a
// device that came up meanwhile and cannot be saved).
TEST(AppRunnerNotificationsTest, ASecondRequestDuringTheApplicationsSuspendIsNotTakenForItsOutcome) {
  AppRunnerSeam s;
  ASSERT_GT(s.runnerPid, 0);
  SeamWindow window;
  ControlTargets parts;
  parts.window = &window;
  SuspendService::Environment env;
  env.settings = settings::readSuspendSettings(s.live.environment());
  ASSERT_TRUE(env.settings.bundle);
  const std::string replyPipe = *env.settings.bundle + "/control.fifo.suspend-reply";
  ASSERT_EQ(::mkfifo(replyPipe.c_str(), 0600), 0);
  const int reader = ::open(replyPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  env.center = s.runnerCenter.get();
  env.pid = s.runnerPid;
  env.parts = &parts;
  env.replyPipe = replyPipe;
  SuspendService service(env);
  auto machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1);
  machine->attach(std::make_shared<davoz::PL011>(davoz::VirtMap::uart));
  service.setMachine(machine);
  std::vector<std::string> secondReplies;
  window.whenAsked = [&] {
    EXPECT_TRUE(service.inProgress());
    service.performSuspend(*env.settings.bundle + "/other.vmstate",
                           [&](const std::string& m) { secondReplies.push_back(m); });
    machine->attach(std::make_shared<SeamUnsavable>());
  };

  s.runner->suspend();
  ASSERT_TRUE(s.settle([&] { return !s.refusals.empty() && !service.inProgress(); }));
  s.loop.runUntilIdle();
  const std::string outcome = "askıya alınamaz: aygıt askıya almayı desteklemiyor: SeamUnsavable @0xc000000";
  EXPECT_EQ(s.refusals, std::vector<std::string>{kelto::SuspendState::refusalMessage("Win", outcome)})
      << "the second request's refusal was shown as the first's";
  EXPECT_EQ(secondReplies, std::vector<std::string>{SuspendService::busyDetail});
  char buffer[512] = {};
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), outcome + "\n");
}

}  // namespace
}  // namespace pivla
