// The run's session: the control pipe, suspend and the agent bridge reach the session's own
// objects, and the parts set later are what they see (the session's targets are read, not copied).
#include "pivla/control/tests/QuietWindow.h"
#include "pivla/session/RunnerSession.h"

#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/tests/FakeAgentPort.h"
#include "pivla/control/AgentControl.h"
#include "pivla/control/ControlFIFO.h"
#include "pivla/window/WindowControl.h"
#include "pivla/control/tests/StderrCapture.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {
namespace {

// Stands in where ControlFIFO needs an input; the commands sent in these tests are launches, which
// go to the agent.
class NoInput final : public ControlInput {
 public:
  void key(uint16_t, bool) override {}
  void pointer(int, int, uint8_t) override {}
  void wheel(int) override {}
  void sleepMs(int64_t) override {}
};

// An agent that is ready from the start and records the launches it is given, so a test can tell
// which commands got through. Its display and resume requests answer false.
class LaunchingAgent final : public AgentControl {
 public:
  bool ready() const override { return true; }
  std::optional<int> guestVersion() const override { return 5; }
  bool launch(const std::string& file) override {
    launched.push_back(file);
    // This result is what the pipe prints as gönderildi=true.
    return true;
  }
  bool requestDisplay(int, int, std::optional<int>) override { return false; }
  uint64_t receivedCount() const override { return 0; }
  void ping(int64_t) override {}
  bool resumeAfterSuspend(int) override { return false; }
  void syncClock() override {}
  std::vector<std::string> launched;
};

// Answers the suspend side with one fixed display state, given at construction.
class WindowWithState final : public controltest::QuietWindow {
 public:
  explicit WindowWithState(davoz::SuspendDisplayState state) : state(state) {}
  std::optional<davoz::SuspendDisplayState> suspendDisplayState() override { return state; }
  davoz::SuspendDisplayState state;
};

TEST(RunnerSessionTest, ThePipeAndSuspendSeeThePartsSetLater) {
  runloop::TestLoop loop;
  RunnerConfig config;
  config.environment = {{"HV_DISK", "/nonexistent/disk.img"}};
  RunnerSession session("uefi", {"code.fd", "vars.fd"}, config);
  // Taken once, before an agent or a window is set. The same pointer goes to the pipe below, so a
  // later setAgentControl shows up there just if the session updates this object in place.
  const ControlTargets* targets = session.controlTargets();
  EXPECT_EQ(targets->agent, nullptr);
  EXPECT_EQ(targets->pause, &session.pause());
  EXPECT_EQ(targets->suspend, &session.suspend());
  ControlFIFO fifo(std::make_shared<NoInput>(), targets);

  // Made before the agent side exists, as the boot thread does it.
  {
    // Each capture lives in its own block, so the text compared holds the output of a single
    // dispatch.
    testsupport::StderrCapture err;
    fifo.dispatch("launch C:\\a.exe");
    EXPECT_EQ(err.text(), "[control] launch C:\\a.exe gönderildi=false\n");
  }
  auto agent = std::make_shared<LaunchingAgent>();
  session.setAgentControl(agent);
  // Refers into the agent, which the local shared_ptr keeps alive to the end of the test.
  const std::vector<std::string>& launched = agent->launched;
  {
    testsupport::StderrCapture err;
    fifo.dispatch("launch C:\\a.exe");
    EXPECT_EQ(err.text(), "[control] launch C:\\a.exe gönderildi=true\n");
  }
  // One entry, although launch was dispatched twice: the command sent while there was no agent was
  // dropped, not queued for the one that came later.
  EXPECT_EQ(launched, std::vector<std::string>{"C:\\a.exe"});

  // Suspend asks the window's state of the same session.
  EXPECT_FALSE(session.suspend().captureSuspendDisplayState());
  const davoz::SuspendDisplayState state(CGRect(10, 20, 800, 600), davoz::SuspendDisplayState::Mode::fit, 1920,
                                         1080, 2, davoz::SuspendDisplayState::currentVersion);
  session.setWindowControl(std::make_shared<WindowWithState>(state));
  const auto captured = session.suspend().captureSuspendDisplayState();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->frame.size.width, 800);
  EXPECT_EQ(captured->guestWidth, 1920);
}

TEST(RunnerSessionTest, EveryAgentBridgeGetsTheSessionsParts) {
  RunnerSession session("linux", {}, RunnerConfig{});
  const auto parts = session.agentParts();
  EXPECT_EQ(parts.hosts, &session.agentHosts());
  // Checked for null first, because the comparisons below would also pass if both sides were null.
  ASSERT_NE(session.guestExec(), nullptr);
  ASSERT_NE(session.updateGuard(), nullptr);
  EXPECT_EQ(parts.exec, session.guestExec());
  EXPECT_EQ(parts.updateGuard, session.updateGuard());
}

// The session's display settings tell the guest of a change through the bridge the boot thread
// puts into the session's slot later; before there is one, nobody is told.
TEST(RunnerSessionTest, ADisplaySettingChangeReachesTheGuestThroughTheSessionsBridge) {
  runloop::TestLoop loop;
  base::testing::ScratchDir home{"session-bridge-home"};
  notify::NotificationCenter center;
  notify::NotificationCenter workspace;
  auto port = std::make_shared<testing::FakeAgentPort>();
  RunnerSession session("linux", {}, RunnerConfig{});
  {
    testsupport::StderrCapture err;
    session.displaySettings().applyDisplayQuality(davoz::DisplayQuality::performance, std::nullopt);
    loop.runUntilIdle();
  }
  GuestAgentBridge::Options options = session.agentParts();
  // The bridge's settings come from an empty environment and a scratch home, and the two
  // notification centres are local, which keeps the test apart from the user's own set-up.
  options.settings = AgentSettings::fromEnvironment({}, home.path());
  options.center = &center;
  options.workspaceCenter = &workspace;
  auto bridge = GuestAgentBridge::start(session.agentBridge(), port, options);
  ASSERT_TRUE(bridge);
  // Draining the bridge and running the loop alternate for three rounds, so work that one pass
  // leaves for the other is still picked up in a later round.
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      bridge->drain();
      loop.runUntilIdle();
    }
  };
  testsupport::StderrCapture err;
  port->hello(5);
  settle();
  // The greeting may already have sent effects, so the count after it is the baseline. The change
  // must then add exactly one message; none or a repeated one fails.
  const size_t atHello = port->sentOf<davoz::AgentMessage::GuestEffects>().size();
  session.displaySettings().applyDisplayQuality(std::nullopt, true);
  settle();
  EXPECT_EQ(port->sentOf<davoz::AgentMessage::GuestEffects>().size(), atHello + 1) << err.text();
  // A last drain while the port, the centres and the error capture still exist.
  bridge->drain();
}

// Compares addresses, not contents: the bridge's parts and the pipe's targets must both point at
// the session's one store. Both values of the switch are tried, so a store that ignores the
// setting fails in one of the rounds.
TEST(RunnerSessionTest, OnePointerLayoutStoreServesTheBridgeAndThePipeWithTheSettingsSwitch) {
  for (const bool on : {true, false}) {
    RunnerConfig config;
    config.monitor.pointerMap = on;
    RunnerSession session("linux", {}, config);
    ASSERT_NE(session.pointerLayout(), nullptr);
    EXPECT_EQ(session.pointerLayout()->enabled(), on);
    EXPECT_EQ(session.agentParts().pointerLayout, session.pointerLayout().get());
    EXPECT_EQ(session.controlTargets()->pointerLayout, session.pointerLayout().get());
  }
  // Each run has its own.
  RunnerSession a("linux", {}, RunnerConfig{}), b("linux", {}, RunnerConfig{});
  // Both sessions are alive here, so different addresses do mean two stores; with one session
  // after the other, an address could be reused.
  EXPECT_NE(a.pointerLayout(), b.pointerLayout());
}

}  // namespace
}  // namespace pivla
