// Input and focus routing through real UI events on the panels: presses on back windows ask the
// guest for the focus and, with the guest's acknowledgement, are held until it has brought the
// window to the front; pointer positions reach the guest in its own pixels; keys go to the
// guest's keyboard; host moves become move commands.
#include "pivla/seamless/tests/SeamlessTestSupport.h"

namespace pivla::seamlesstest {
namespace {

using davoz::GuestWindowAction;

const std::vector<GuestWin> kInputWindows = {
    {101, 100, 80, 640, 480, 0xff0000},
    {102, 500, 300, 800, 500, 0x00ff00},
    {103, 1200, 100, 400, 300, 0x0000ff},
};

class CoherenceInputTest : public SeamlessTest {
 protected:
  // The absolute position the guest gets for a guest pixel.
  std::string pointerAt(int64_t gx, int64_t gy, int buttons) const {
    auto [ax, ay] = controller->geometry->absolute(gx, gy);
    return "pointer " + std::to_string(ax) + " " + std::to_string(ay) + " " + std::to_string(buttons);
  }
  void caps(const std::string& detail) {
    controller->handleAgentMessage(AgentMessage{AgentMessage::Status{"coh-caps", detail}});
  }
};

TEST_F(CoherenceInputTest, APressOnABackWindowAsksForTheFocusAndReachesTheGuestAtItsPixel) {
  openSeamless();
  startWith(kInputWindows, 103);
  auto panel = controller->windows.at(101);
  log->clear();
  driver.click(*panel->surfaceView, CGPoint{10, 20});
  loop.runUntilIdle();
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].id, 101);
  EXPECT_EQ(cmds[0].action, GuestWindowAction::focus);
  EXPECT_FALSE(cmds[0].ack);
  EXPECT_FALSE(cmds[0].x);
  // No hold without the guest's acknowledgement: down and up at once, at guest pixel (110, 100).
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{pointerAt(110, 100, 1), pointerAt(110, 100, 0)}));
}

TEST_F(CoherenceInputTest, APressOnTheFrontWindowSendsNoFocus) {
  openSeamless();
  startWith(kInputWindows, 103);
  log->clear();
  driver.click(*controller->windows.at(103)->surfaceView, CGPoint{5, 5});
  loop.runUntilIdle();
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{pointerAt(1205, 105, 1), pointerAt(1205, 105, 0)}));
}

TEST_F(CoherenceInputTest, WithTheGuestsAcknowledgementThePressWaitsUntilTheWindowIsInFront) {
  openSeamless();
  startWith(kInputWindows, 103);
  caps("screens, fgack");
  EXPECT_TRUE(controller->guestHasFgAckCapability);
  log->clear();
  driver.click(*controller->windows.at(101)->surfaceView, CGPoint{10, 20});
  loop.runUntilIdle();
  // The panel became key, then was pressed: focus requests for it, all asking for the
  // acknowledgement.
  auto cmds = commands();
  ASSERT_FALSE(cmds.empty());
  for (auto& c : cmds) {
    EXPECT_EQ(c.id, 101);
    EXPECT_EQ(c.action, GuestWindowAction::focus);
    EXPECT_TRUE(c.ack);
  }
  EXPECT_TRUE(log->of("tab").empty());  // held
  EXPECT_TRUE(controller->downHold.holding());
  // The guest reports the window in front: the press and release go out, at their own points.
  post(listOf({kInputWindows[1], kInputWindows[2], kInputWindows[0]}, 101));
  EXPECT_FALSE(controller->downHold.holding());
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{pointerAt(110, 100, 1), pointerAt(110, 100, 0)}));
}

TEST_F(CoherenceInputTest, OnlyAWholeAcknowledgementOfTheHeldWindowReleasesThePress) {
  openSeamless();
  startWith(kInputWindows, 103);
  caps("fgack");
  log->clear();
  driver.click(*controller->windows.at(101)->surfaceView, CGPoint{10, 20});
  loop.runUntilIdle();
  ASSERT_TRUE(controller->downHold.holding());
  auto ack = [&](const std::string& detail) {
    controller->handleAgentMessage(AgentMessage{AgentMessage::Status{"coh-fg", detail}});
  };
  // No result, an unreadable window, an unknown result, another window: the press stays held.
  for (const char* detail : {"id=101", "id=10x r=ok", "id=101 r=maybe", "r=ok", "id=102 r=ok"}) {
    ack(detail);
    EXPECT_TRUE(controller->downHold.holding()) << detail;
    EXPECT_TRUE(log->of("tab").empty()) << detail;
  }
  ack("id=101 r=ok ms=4.2 try=1");
  EXPECT_FALSE(controller->downHold.holding());
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{pointerAt(110, 100, 1), pointerAt(110, 100, 0)}));
}

TEST_F(CoherenceInputTest, AHeldPressIsReleasedAtTheCapWhenTheGuestNeverAnswers) {
  openSeamless();
  startWith(kInputWindows, 103);
  caps("fgack");
  log->clear();
  driver.click(*controller->windows.at(101)->surfaceView, CGPoint{10, 20});
  loop.runUntilIdle();
  loop.advance(0.29);
  EXPECT_TRUE(log->of("tab").empty());
  loop.advance(0.02);
  EXPECT_EQ(log->of("tab").size(), 2u);
}

TEST_F(CoherenceInputTest, FocusCommandsForOneWindowAreNotRepeatedWithinHalfASecond) {
  openSeamless();
  startWith(kInputWindows, 103);
  controller->sendFocus(101, false, std::nullopt);
  controller->sendFocus(101, false, std::nullopt);
  EXPECT_EQ(commands().size(), 1u);
  controller->sendFocus(101, true, std::nullopt);  // forced
  EXPECT_EQ(commands().size(), 2u);
  loop.advance(0.51);
  controller->sendFocus(101, false, std::nullopt);
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(CoherenceInputTest, KeysOnAKeyPanelReachTheGuestKeyboard) {
  openSeamless();
  startWith(kInputWindows, 103);
  auto panel = controller->windows.at(103);
  ASSERT_TRUE(panel->isKeyWindow());
  log->clear();
  driver.pressKey(0, 0, "a");  // the A key
  loop.runUntilIdle();
  EXPECT_EQ(log->of("kbd"), (std::vector<std::string>{"key 30 down", "key 30 up"}));
}

TEST_F(CoherenceInputTest, AHostMoveOfAPanelBecomesAMoveCommandInGuestPixels) {
  openSeamless();
  startWith(kInputWindows, 103);
  auto panel = controller->windows.at(102);
  CGRect f = panel->frame();
  panel->setFrame(CGRect(f.minX() + 30, f.minY() - 20, f.width(), f.height()));
  auto cmds = commands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back().action, GuestWindowAction::move);
  EXPECT_EQ(cmds.back().x, 530);
  EXPECT_EQ(cmds.back().y, 320);
  EXPECT_EQ(cmds.back().width, 800);
  EXPECT_EQ(cmds.back().height, 500);
  EXPECT_TRUE(controller->hostMoves.count(102));
}

TEST_F(CoherenceInputTest, WindowCommandsNeedProtocolFour) {
  openSeamless();
  startWith(kInputWindows, 103);
  auto panel = controller->windows.at(101);
  panel->perform("performClose:", nullptr);
  panel->perform("performMiniaturize:", nullptr);
  version = 3;
  panel->perform("performClose:", nullptr);
  panel->perform("performMiniaturize:", nullptr);
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].action, GuestWindowAction::close);
  EXPECT_EQ(cmds[1].action, GuestWindowAction::minimize);
  // The panel stays until the guest's next list removes the window.
  EXPECT_TRUE(panel->isVisible());
}

}  // namespace
}  // namespace pivla::seamlesstest
