// The run's session: the control pipe, suspend and the agent bridge reach the session's own
// objects, and what the parts fill in later is what they see (the tables are shared, not copied).
#include "pivla/session/RunnerSession.h"

#include <gtest/gtest.h>

#include "pivla/control/ControlFIFO.h"
#include "pivla/control/tests/StderrCapture.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {
namespace {

class NoInput final : public ControlInput {
 public:
  void key(uint16_t, bool) override {}
  void pointer(int, int, uint8_t) override {}
  void wheel(int) override {}
  void sleepMs(int64_t) override {}
};

TEST(RunnerSessionTest, ThePipeAndSuspendSeeTheHooksThePartsFillLater) {
  runloop::TestLoop loop;
  RunnerConfig config;
  config.environment = {{"HV_DISK", "/nonexistent/disk.img"}};
  RunnerSession session("uefi", {"code.fd", "vars.fd"}, config);
  const ControlTargets targets = session.controlTargets();
  EXPECT_EQ(targets.hooks, &session.controlHooks());
  EXPECT_EQ(targets.pause, &session.pause());
  EXPECT_EQ(targets.suspend, &session.suspend());
  ControlFIFO fifo(std::make_shared<NoInput>(), targets);

  // Made before the agent side exists, as the boot thread does it.
  {
    testsupport::StderrCapture err;
    fifo.dispatch("launch C:\\a.exe");
    EXPECT_EQ(err.text(), "[control] launch C:\\a.exe gönderildi=false\n");
  }
  std::vector<std::string> launched;
  ControlHooks& hooks = session.controlHooks();
  hooks.agentReady = [] { return true; };
  hooks.agentGuestVersion = [] { return std::optional<int>(5); };
  hooks.agentLaunch = [&](const std::string& file) {
    launched.push_back(file);
    return true;
  };
  {
    testsupport::StderrCapture err;
    fifo.dispatch("launch C:\\a.exe");
    EXPECT_EQ(err.text(), "[control] launch C:\\a.exe gönderildi=true\n");
  }
  EXPECT_EQ(launched, std::vector<std::string>{"C:\\a.exe"});

  // Suspend asks the window's state through the same table.
  EXPECT_FALSE(session.suspend().captureSuspendDisplayState());
  const davoz::SuspendDisplayState state(CGRect(10, 20, 800, 600), davoz::SuspendDisplayState::Mode::fit, 1920,
                                         1080, 2, davoz::SuspendDisplayState::currentVersion);
  hooks.suspendDisplayState = [state] { return std::optional(state); };
  const auto captured = session.suspend().captureSuspendDisplayState();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->frame.size.width, 800);
  EXPECT_EQ(captured->guestWidth, 1920);
}

TEST(RunnerSessionTest, EveryAgentBridgeGetsTheSessionsParts) {
  RunnerSession session("linux", {}, RunnerConfig{});
  const auto parts = session.agentParts();
  EXPECT_EQ(parts.hooks, &session.agentHooks());
  ASSERT_NE(session.guestExec(), nullptr);
  ASSERT_NE(session.updateGuard(), nullptr);
  EXPECT_EQ(parts.exec, session.guestExec());
  EXPECT_EQ(parts.updateGuard, session.updateGuard());
}

}  // namespace
}  // namespace pivla
