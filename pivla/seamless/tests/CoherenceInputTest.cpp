// Input and focus routing through real UI events on the panels: presses on back windows ask the
// guest for the focus and, with the guest's acknowledgement, are held until it has brought the
// window to the front; pointer positions reach the guest in its own pixels; keys go to the
// guest's keyboard; host moves become move commands.
#include "pivla/seamless/tests/SeamlessTestSupport.h"
#include "pivla/window/PreviewWriter.h"
#include "platform/ui/Cursor.h"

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
  void ack(const std::string& detail) {
    controller->handleAgentMessage(AgentMessage{AgentMessage::Status{"coh-fg", detail}});
  }
  // A mouse event on a panel at a point of its window (origin at the lower left).
  ui::NSEvent mouse(ui::NSEventType type, const std::shared_ptr<CoherenceWindow>& panel, CGPoint at) const {
    ui::NSEvent e;
    e.type = type;
    e.window = panel;
    e.locationInWindow = at;
    return e;
  }
  // What the tablet got for a window point of a panel with the given buttons.
  std::string tabletAt(const std::shared_ptr<CoherenceWindow>& panel, CGPoint at, int buttons) const {
    const CGRect f = panel->frame();
    auto abs = controller->absolutePointer(CGPoint{f.minX() + at.x, f.minY() + at.y});
    return "pointer " + std::to_string(abs->first) + " " + std::to_string(abs->second) + " " + std::to_string(buttons);
  }
  // The tablet's lines with the loop time at which each arrived.
  std::vector<std::pair<std::string, double>> tabletTimed() const {
    std::vector<std::pair<std::string, double>> out;
    for (size_t i = 0; i < log->lines.size(); ++i)
      if (log->lines[i].rfind("tab ", 0) == 0) out.emplace_back(log->lines[i].substr(4), log->times[i]);
    return out;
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

TEST_F(CoherenceInputTest, ThePanelsShowTheGuestsCursorAtMacSize) {
  openSeamless();
  startWith(kInputWindows, 103);
  auto panel = controller->windows.at(101);
  EXPECT_EQ(panel->surfaceView->cursor, ui::NSCursor::arrowCursor()) << "no guest cursor yet";
  // A 16 x 16 guest cursor with its hot spot at (4, 2).
  std::vector<uint8_t> px(16 * 16 * 4, 0x80);
  auto png = encodePNG(*graphics::CGImage::create(16, 16, 64, graphics::PixelLayout::premultipliedBGRA, px));
  ASSERT_TRUE(png);
  guestCursor->setRequested(true);
  guestCursor->update(true, *png, 4, 2, std::nullopt);
  loop.runUntilIdle();
  const double k = 1 / controller->geometry->scale;
  for (int64_t id : {101, 102, 103}) {
    auto shown = controller->windows.at(id)->surfaceView->cursor;
    ASSERT_TRUE(shown);
    EXPECT_NE(shown, ui::NSCursor::arrowCursor()) << id;
    EXPECT_DOUBLE_EQ(shown->image()->size().width, 16 * k) << id;
    EXPECT_DOUBLE_EQ(shown->hotSpot().x, 4 * k) << id;
  }
  // Under the pointer the new cursor shows at once.
  ui::NSCursor::arrowCursor()->set();
  const CGRect f = controller->windows.at(102)->frame();
  ui::setMouseLocationForTesting(CGPoint{f.midX(), f.midY()});
  guestCursor->update(true, *png, 5, 3, std::nullopt);
  loop.runUntilIdle();
  ui::setMouseLocationForTesting(std::nullopt);
  EXPECT_EQ(ui::NSCursor::currentCursor(), controller->windows.at(102)->surfaceView->cursor);
  EXPECT_NE(ui::NSCursor::currentCursor(), ui::NSCursor::arrowCursor());
  // The mode ends: the panels go back to the arrow.
  guestCursor->setRequested(false);
  guestCursor->update(true, std::nullopt, 0, 0, std::nullopt);
  loop.runUntilIdle();
  EXPECT_EQ(panel->surfaceView->cursor, ui::NSCursor::arrowCursor());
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

TEST_F(CoherenceInputTest, AReleasedHoldReplaysThePressAndWhatFollowedWithTheirSpacing) {
  using T = ui::NSEventType;
  openSeamless();
  startWith(kInputWindows, 103);
  caps("fgack");
  auto panel = controller->windows.at(101);
  log->clear();
  const double t0 = loop.now();
  controller->windowPressed(*panel);
  controller->forwardPointerEvent(mouse(T::leftMouseDown, panel, {10, 300}));
  loop.advance(0.05);
  controller->forwardPointerEvent(mouse(T::leftMouseDragged, panel, {40, 290}));
  loop.advance(0.05);
  controller->forwardPointerEvent(mouse(T::leftMouseUp, panel, {70, 280}));
  loop.advance(0.05);
  ASSERT_TRUE(tabletTimed().empty());
  // The guest brings the window to the front 150 ms after the press: every held event goes out
  // 150 ms late, at the point where it was made.
  ack("id=101 r=ok ms=3 try=1");
  loop.advance(0.06);
  // A move made during the replay queues behind it with the same lag.
  controller->forwardPointerEvent(mouse(T::mouseMoved, panel, {90, 270}));
  loop.advance(0.5);
  auto got = tabletTimed();
  const std::vector<std::pair<std::string, double>> want = {
      {tabletAt(panel, {10, 300}, 1), t0 + 0.15},
      {tabletAt(panel, {40, 290}, 1), t0 + 0.20},
      {tabletAt(panel, {70, 280}, 0), t0 + 0.25},
      {tabletAt(panel, {90, 270}, 0), t0 + 0.36},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_NEAR(got[i].second, want[i].second, 0.002) << i;
  }
  // The mouse-up ended the replay: a later move goes straight to the guest.
  EXPECT_FALSE(controller->paced.active());
  log->clear();
  controller->forwardPointerEvent(mouse(T::mouseMoved, panel, {95, 265}));
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{tabletAt(panel, {95, 265}, 0)}));
}

TEST_F(CoherenceInputTest, AReplayWithoutAMouseUpEndsTwoSecondsAfterTheRelease) {
  using T = ui::NSEventType;
  openSeamless();
  startWith(kInputWindows, 103);
  caps("fgack");
  auto panel = controller->windows.at(101);
  controller->windowPressed(*panel);
  controller->forwardPointerEvent(mouse(T::leftMouseDown, panel, {10, 300}));
  loop.advance(0.1);
  ack("id=101 r=ok");
  loop.advance(2.1);
  log->clear();
  // Not delayed by the old replay's 100 ms lag.
  controller->forwardPointerEvent(mouse(T::leftMouseDragged, panel, {20, 300}));
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{tabletAt(panel, {20, 300}, 1)}));
  EXPECT_FALSE(controller->paced.active());
}

TEST_F(CoherenceInputTest, StoppingDuringAReplayGivesTheGuestEverythingAtOnce) {
  using T = ui::NSEventType;
  openSeamless();
  startWith(kInputWindows, 103);
  caps("fgack");
  auto panel = controller->windows.at(101);
  log->clear();
  controller->windowPressed(*panel);
  controller->forwardPointerEvent(mouse(T::leftMouseDown, panel, {10, 300}));
  loop.advance(0.1);
  controller->forwardPointerEvent(mouse(T::leftMouseUp, panel, {10, 300}));
  loop.advance(0.1);
  ack("id=101 r=ok");
  const std::string down = tabletAt(panel, {10, 300}, 1), up = tabletAt(panel, {10, 300}, 0);
  ASSERT_EQ(log->of("tab"), std::vector<std::string>{down});  // the release is due 100 ms later
  // The guest still gets the release, where it was made, before the mode ends.
  controller->stop(true, CoherenceController::ExitReason::user);
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{down, up}));
  EXPECT_FALSE(controller->paced.active());
}

TEST_F(CoherenceInputTest, InPointModeAPressWhereAnotherGuestWindowCoversTheFrontOneAsksForTheFocusThere) {
  using T = ui::NSEventType;
  openSeamless({{"HV_COHERENCE_FG_POINT", "1"}});
  // 101 is the guest's foreground window, yet 102 lies above it in the guest's z-order.
  startWith({kInputWindows[0], kInputWindows[2], kInputWindows[1]}, 101);
  caps("fgack, fgpt");
  auto panel = controller->windows.at(101);
  const auto& g = *controller->geometry;
  auto pointAt = [&](double gx, double gy) {
    const CGRect f = panel->frame();
    return CGPoint{g.visible.minX() + gx / g.scale - f.minX(), g.visible.maxY() - gy / g.scale - f.minY()};
  };
  struct Case {
    double gx, gy;
    bool focus;
  };
  // Inside 101 where 102 covers it, and where nothing covers it.
  const Case cases[] = {{600, 400, true}, {150, 120, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.gx)) + "," + std::to_string(int(c.gy)));
    sent.clear();
    controller->releaseHold(controller->downHold.cancel(loop.now()));
    // The pointer arrives over the panel, then presses there.
    ui::setMouseLocationForTesting(CGPoint{g.visible.minX() + c.gx / g.scale, g.visible.maxY() - c.gy / g.scale});
    controller->forwardPointerEvent(mouse(T::mouseMoved, panel, pointAt(c.gx, c.gy)));
    controller->windowPressed(*panel);
    ui::setMouseLocationForTesting(std::nullopt);
    auto cmds = commands();
    if (!c.focus) {
      EXPECT_TRUE(cmds.empty());
      EXPECT_FALSE(controller->downHold.holding());
      continue;
    }
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].id, 101);
    EXPECT_EQ(cmds[0].action, GuestWindowAction::focus);
    EXPECT_TRUE(cmds[0].ack);
    EXPECT_EQ(cmds[0].x, int64_t(c.gx));
    EXPECT_EQ(cmds[0].y, int64_t(c.gy));
    EXPECT_TRUE(controller->downHold.holding());
  }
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

// Command-0 is the VM window's "actual size" shortcut; on a key panel it belongs to the guest.
TEST_F(CoherenceInputTest, ACommandShortcutOnAKeyPanelGoesToTheGuestNotToTheRunnersMenus) {
  openSeamless();
  startWith(kInputWindows, 103);
  ASSERT_TRUE(controller->windows.at(103)->isKeyWindow());
  const auto before = parts.controller->mode;
  ASSERT_NE(before, decltype(before)::actual);
  struct Counted : GuestView::KeyPresses {
    void keyPressed() override { ++count; }
    int count = 0;
  };
  auto keys = std::make_shared<Counted>();
  parts.controller->view->setKeyPresses(keys);
  driver.pressKey(29, ui::NSEventModifierFlag::command, "0");  // the 0 key
  loop.runUntilIdle();
  EXPECT_EQ(keys->count, 1);
  EXPECT_EQ(parts.controller->mode, before);
  EXPECT_TRUE(controller->active);
}

TEST_F(CoherenceInputTest, MenuActionsOfAKeyPanelReachTheVMWindowsController) {
  openSeamless();
  startWith(kInputWindows, 103);
  ASSERT_TRUE(controller->windows.at(103)->isKeyWindow());
  ASSERT_FALSE(parts.window->isVisible());
  auto target = ui::NSApplication::shared().targetForAction("actualSize:", nullptr);
  EXPECT_EQ(target, std::static_pointer_cast<ui::NSObject>(parts.controller));
}

TEST_F(CoherenceInputTest, OnlyCommandKeyDownsOtherThanQuitHideAndCycleAreTakenForTheGuest) {
  openSeamless();
  startWith(kInputWindows, 103);
  struct Case {
    std::string chars;
    ui::NSEventModifierFlags flags;
    ui::NSEventType type;
    bool taken;
  };
  namespace F = ui::NSEventModifierFlag;
  const Case cases[] = {
      {"c", F::command, ui::NSEventType::keyDown, true},
      {"Q", F::command, ui::NSEventType::keyDown, false},
      {"h", F::command, ui::NSEventType::keyDown, false},
      {"`", F::command, ui::NSEventType::keyDown, false},
      {"c", F::command | F::control, ui::NSEventType::keyDown, false},
      {"c", 0, ui::NSEventType::keyDown, false},
      {"c", F::command, ui::NSEventType::keyUp, false},
  };
  for (const auto& c : cases) {
    ui::NSEvent e;
    e.type = c.type;
    e.modifierFlags = c.flags;
    e.characters = e.charactersIgnoringModifiers = c.chars;
    e.keyCode = 8;
    e.window = controller->windows.at(103);
    EXPECT_EQ(controller->windows.at(103)->performKeyEquivalent(e), c.taken) << c.chars << " " << c.flags;
  }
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
