// Game mode against the real window (offscreen) and a real xHCI controller whose report stream a
// test driver reads, as the guest's HID driver would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pivla/gamemode/GameModeController.h"
#include "pivla/gamemode/GameModeSlot.h"
#include "pivla/gamemode/tests/FakeGameHostEffects.h"
#include "pivla/gamemode/tests/FakeGameSeamless.h"
#include "pivla/gamemode/tests/FakeRunHost.h"
#include "pivla/gamemode/tests/FakeRunHostMaker.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/tests/FakeRunningBoard.h"
#include "pivla/window/tests/FakeScreenTakeover.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "pivla/RunnerState.h"
#include "vmm/audio/HDAudioController.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/usb/tests/XHCIRig.h"

namespace pivla {
namespace {

using Bytes = std::vector<uint8_t>;
using Reason = davoz::GameModeState::Reason;

// Joins the offscreen window, the xHCI rig and the fakes into one machine. Tests call start()
// themselves, so that they can first prepare the environment, the board or the preferences that
// the window and game mode see when they come up.
class GameModeTest : public windowtest::WindowTest {
 protected:
  void SetUp() override {
    rig.driver.start();
    // The port decides which device answers: 1 keyboard, 2 tablet, 3 relative mouse, 4 gamepad.
    // The slot numbers kept here are what report() later reads from, and the events of the
    // attachments are drained so that a test starts without them.
    kbdSlot = rig.driver.attach(1);
    tabSlot = rig.driver.attach(2);
    mouseSlot = rig.driver.attach(3);
    padSlot = rig.driver.attach(4);
    rig.driver.drainEvents();
    guestCursor->policy = davoz::HostCursorPolicy{};
  }
  void TearDown() override {
    // The overlay is taken down while its controller still exists, and the fixture's own reference
    // to the controller goes before the slot that made it.
    if (game) game->setOverlay(false);
    game.reset();
    slot.reset();
  }

  // Opens the window and installs game mode over it; `usb` false: a machine without the xHCI
  // game side.
  void start(bool usb = true, GuestWindow::Info info = {}, base::Environment env = {}) {
    open(std::move(env), false, info);
    GameModeController::Parts p(seamlessMode, effects, runHosts);
    if (usb) p.usb = gameUSB(rig.xhci);
    slot = std::make_shared<GameModeSlot>(p);
    // Catches the line that attach() logs, for the install tests. Googletest allows one stderr
    // capture at a time, so start() must not run inside logOf(), and logOf() calls must not be
    // nested.
    testing::internal::CaptureStderr();
    game = slot->attach(parts.controller);
    installLog = testing::internal::GetCapturedStderr();
  }
  std::string logOf(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
  }
  // Does what a caller of the state has to do: change the reason, then apply the effects only if
  // something changed. A false result therefore means that the state refused the reason or already
  // stood that way, and that no effect ran.
  bool set(Reason r, bool on) {
    const bool changed = game->state.set(r, on);
    if (changed) game->apply();
    return changed;
  }
  std::optional<Bytes> report(int slot) {
    // An interrupt endpoint delivers only into a buffer the driver has queued, so each read queues
    // one first. Sixteen bytes hold the 4-byte mouse report as well as the 13-byte gamepad report;
    // nullopt means the device had nothing to send.
    rig.driver.queueInterruptIn(slot, 16);
    return rig.driver.nextReport(slot);
  }
  // Reads until the device has nothing left. Tests also call it with the result unused, to throw
  // away earlier reports before the step they want to measure.
  std::vector<Bytes> reports(int slot) {
    std::vector<Bytes> out;
    while (auto r = report(slot)) out.push_back(*r);
    return out;
  }
  void capture() {
    driver.click(*parts.view, {400, 300});
    driver.settle();
    // ASSERT_TRUE leaves only this helper when it fails, not the calling test, which then goes on
    // without capture.
    ASSERT_TRUE(parts.view->captured());
  }

  // Members are initialised in the order they are declared, and later ones depend on earlier ones:
  // the sound cards use rig.mem, effects takes audio, and the references below bind into the
  // fakes. Moving one of them up would make it read an object that does not exist yet.
  davoz::XHCIRig rig{true};
  int kbdSlot = 0, tabSlot = 0, mouseSlot = 0, padSlot = 0;
  std::shared_ptr<GameModeSlot> slot;
  std::shared_ptr<GameModeController> game;
  std::string installLog;
  // The run's sound card, which game mode reaches through its parts, and one it does not.
  std::shared_ptr<davoz::HDAudioController> audio =
      std::make_shared<davoz::HDAudioController>(rig.mem, nullptr, nullptr, false, false);
  std::shared_ptr<davoz::HDAudioController> otherAudio =
      std::make_shared<davoz::HDAudioController>(rig.mem, nullptr, nullptr, false, false);
  std::shared_ptr<FakeGameSeamless> seamlessMode = std::make_shared<FakeGameSeamless>();
  std::shared_ptr<FakeGameHostEffects> effects = std::make_shared<FakeGameHostEffects>(audio);
  std::shared_ptr<FakeRunHostMaker> runHosts = std::make_shared<FakeRunHostMaker>();
  // A reference to the maker's pointer, not a copy: it is null until game mode asks for its run
  // host and shows the fake from then on.
  std::shared_ptr<FakeRunHost>& runHost = runHosts->made;
  bool& seamless = seamlessMode->isActive;
  bool& fullscreenApp = seamlessMode->fullscreenApp;
  int& powerEvaluations = effects->powerEvaluations;
  std::vector<bool>& associations = effects->associations;

  // A menu bar with the game-mode item, as the window's "Görünüm" menu holds it.
  std::shared_ptr<ui::NSMenu> makeMenu() {
    auto menu = ui::NSMenu::make("Görünüm");
    menu->addItem(game->makeMenuItem());
    return menu;
  }
};

TEST_F(GameModeTest, InstallHooksTheViewAndLogsTheDevices) {
  start();
  EXPECT_EQ(installLog, "[oyun] hazır: tercih=false USB göreli fare=var\n");
  EXPECT_EQ(slot->controller(), game);
  EXPECT_TRUE(parts.view->hasRelativePointer());
  ASSERT_TRUE(runHost);
  EXPECT_EQ(runHost->starts, 1);
  // A second attach for the same window returns the existing controller and does not start the run
  // host again, which the unchanged count of 1 confirms.
  EXPECT_EQ(slot->attach(parts.controller), game) << "one controller per window";
  EXPECT_EQ(runHost->starts, 1);
  EXPECT_TRUE(game->pads) << "the machine has the USB gamepad";
}

TEST_F(GameModeTest, WithoutTheUSBControllerThereIsNoBridgeAndNoRelativeMode) {
  start(false);
  EXPECT_EQ(installLog, "[oyun] hazır: tercih=false USB göreli fare=yok\n");
  EXPECT_FALSE(game->pads);
  // The pointer is captured first, so that the missing USB mouse is the only thing left that can
  // keep relative mode off.
  capture();
  set(Reason::manual, true);
  EXPECT_FALSE(game->relativeActive);
}

TEST_F(GameModeTest, ManualToggleAppliesEveryEffectAndTakesThemBack) {
  start();
  ASSERT_TRUE(parts.window->isVisible());
  std::string log = logOf([&] { set(Reason::manual, true); });
  // The switch to full screen completes through the run loop, so the window is looked at only
  // after the loop has settled.
  driver.settle();
  EXPECT_NE(log.find("[oyun] Oyun modu açık (manual)\n"), std::string::npos) << log;
  EXPECT_TRUE(game->facts().suppressesAutoPause);
  EXPECT_TRUE(game->facts().suppressesBatterySaver);
  // One evaluation for switching on and, further down, a second for switching off: power is
  // evaluated again once per change, after which facts() already gives the new answers.
  EXPECT_EQ(powerEvaluations, 1);
  EXPECT_TRUE(audio->lowLatencyOutput());
  EXPECT_FALSE(otherAudio->lowLatencyOutput()) << "another machine's sound card keeps its own";
  EXPECT_TRUE(parts.view->remapper.suppressWindowsKey);
  EXPECT_TRUE(parts.controller->isFullScreen());
  // Remembers that game mode itself made the window full screen. Switching off reads this to
  // decide whether to leave full screen again.
  EXPECT_TRUE(game->enteredFullScreen);
  EXPECT_EQ(parts.controller->toast->text(), "Oyun modu — bırakmak için");
  EXPECT_EQ(parts.controller->toast->keys(), (std::vector<std::string>{"⌃", "⌥"}));
  EXPECT_EQ(game->applied, davoz::GameModeEffects::gaming);

  log = logOf([&] { set(Reason::manual, false); });
  driver.settle();
  EXPECT_NE(log.find("[oyun] Oyun modu kapalı\n"), std::string::npos) << log;
  EXPECT_FALSE(game->facts().suppressesAutoPause);
  EXPECT_FALSE(game->facts().suppressesBatterySaver);
  EXPECT_EQ(powerEvaluations, 2);
  EXPECT_FALSE(audio->lowLatencyOutput());
  EXPECT_FALSE(parts.view->remapper.suppressWindowsKey);
  EXPECT_FALSE(parts.controller->isFullScreen());
  EXPECT_EQ(parts.controller->toast->text(), "Oyun modu kapandı");
  EXPECT_EQ(game->applied, davoz::GameModeEffects::normal);
}

// Covers the two cases in which game mode must leave the window's mode alone: the user was already
// in full screen, so switching off must not end it, and seamless mode is active, so switching on
// must not enter it.
TEST_F(GameModeTest, FullScreenThatWasThereBeforeIsKeptAndSeamlessIsNotTouched) {
  start();
  parts.controller->setFullScreen(true);
  driver.settle();
  set(Reason::manual, true);
  EXPECT_FALSE(game->enteredFullScreen);
  set(Reason::manual, false);
  EXPECT_TRUE(parts.controller->isFullScreen()) << "game mode did not enter it, so it does not leave it";
  parts.controller->setFullScreen(false);
  driver.settle();

  seamless = true;
  set(Reason::manual, true);
  EXPECT_FALSE(parts.controller->isFullScreen());
  EXPECT_FALSE(game->enteredFullScreen);
}

// Follows one state through preference, poll and opt-out, so the steps depend on their order. The
// manual reason works even with the VM preference off; the automatic ones, gameLaunch and
// fullscreenApp, are refused until it is on.
TEST_F(GameModeTest, AutomaticReasonsFollowTheVMPreferenceAndTheOptOut) {
  start();
  // Preference off: neither a game start nor a full-screen application turns it on.
  EXPECT_FALSE(set(Reason::gameLaunch, true));
  fullscreenApp = true;
  game->poll();
  EXPECT_FALSE(game->state.active());
  EXPECT_TRUE(set(Reason::manual, true));
  EXPECT_TRUE(set(Reason::manual, false));

  // Preference on (through the menu item): the poll turns it on.
  ASSERT_TRUE(driver.pickMenuItem(*makeMenu(), "Oyun Modu/Bu VM'de Oyunlar için Otomatik"));
  EXPECT_TRUE(game->state.enabledForVM);
  // Changing the preference through the menu also has the run host write its record once, so the
  // stored copy follows the choice.
  EXPECT_EQ(runHost->records, 1);
  game->poll();
  EXPECT_EQ(game->state.reasons(), std::set<Reason>{Reason::fullscreenApp});
  // Off by hand while the automatic reason holds: the poll is refused until it goes away.
  EXPECT_TRUE(set(Reason::manual, false));
  // The manual reason was not set here, yet switching it off still cleared the automatic one and
  // left an opt-out behind. Without the opt-out the next poll would turn game mode straight back
  // on against the user's wish.
  EXPECT_TRUE(game->state.userOptedOut());
  game->poll();
  EXPECT_FALSE(game->state.active());
  fullscreenApp = false;
  game->poll();
  fullscreenApp = true;
  game->poll();
  EXPECT_FALSE(game->state.active()) << "the poll saw no reason to switch off, so the opt-out stands";
  // A game's end switches an automatic reason off with none left: the opt-out ends.
  EXPECT_FALSE(set(Reason::gameLaunch, false));
  // The call above changed nothing and returned false, but it still ended the opt-out. The next
  // poll therefore finds fullscreenApp still true and switches game mode on.
  EXPECT_FALSE(game->state.userOptedOut());
  game->poll();
  EXPECT_TRUE(game->state.active());
}

TEST_F(GameModeTest, GameModeStaysOnUntilEveryGameHasEnded) {
  start();
  game->state.enabledForVM = true;
  // Two program ids share the single gameLaunch reason. Ending 7 leaves {8} and the reason stays;
  // ending 99 removes nothing; ending 8 empties the set, and only then is the reason switched off.
  game->runningGames = {7, 8};
  set(Reason::gameLaunch, true);
  game->gameEnded(7);
  EXPECT_TRUE(game->state.active());
  game->gameEnded(99);  // unknown: nothing
  EXPECT_TRUE(game->state.active());
  game->gameEnded(8);
  EXPECT_FALSE(game->state.active());
}

TEST_F(GameModeTest, RelativeMouseReachesTheGuestAsUSBReports) {
  start();
  capture();
  // Drops what the capturing click may have sent, so that later counts start from zero.
  reports(mouseSlot);
  EXPECT_FALSE(game->relativeActive) << "not before game mode";
  std::string text = logOf([&] { set(Reason::manual, true); });
  EXPECT_NE(text.find("[oyun] göreli fare açık\n"), std::string::npos) << text;
  driver.settle();  // the window has gone full screen
  ASSERT_TRUE(game->relativeActive);
  EXPECT_EQ(associations, std::vector<bool>{false}) << "the mouse is detached from the cursor";
  // Gives the pointer a known starting place at x = 300. The report of this move and the log are
  // thrown away, so the next move is exactly 600 - 300 = 300 points.
  driver.moveMouse(*parts.view, {300, 400});
  reports(mouseSlot);
  log->clear();

  driver.moveMouse(*parts.view, {600, 400});
  // 300 points on x at sensitivity 1.0: three reports of 127, 127 and 46.
  EXPECT_EQ(reports(mouseSlot), (std::vector<Bytes>{{0, 127, 0, 0}, {0, 127, 0, 0}, {0, 46, 0, 0}}));
  EXPECT_TRUE(log->of("usb").empty()) << "the absolute pointers are bypassed";
  EXPECT_TRUE(log->of("tab").empty());

  // A press and release without motion: one report each, with the button bits and no motion.
  driver.click(*parts.view, {600, 400});
  // The first byte holds the buttons and the next two the motion. The click is at the place where
  // the pointer already is, so the press is {1, 0, 0, 0} and the release {0, 0, 0, 0}.
  EXPECT_EQ(reports(mouseSlot), (std::vector<Bytes>{{1, 0, 0, 0}, {0, 0, 0, 0}}));
  // A move without motion sends nothing.
  driver.moveMouse(*parts.view, {600, 400});
  EXPECT_TRUE(reports(mouseSlot).empty());
  ui::NSEvent move;
  move.type = ui::NSEventType::mouseMoved;

  // Releasing capture turns relative mode off through the view's hook.
  text = logOf([&] { parts.view->setCaptured(false); });
  EXPECT_NE(text.find("[oyun] göreli fare kapalı\n"), std::string::npos) << text;
  // The second entry, true, ties the mouse to the cursor again. Each detach needs this
  // counterpart, or the host's cursor would stay still after capture ends.
  EXPECT_EQ(associations, (std::vector<bool>{false, true}));
  // With relative mode off the hook declines the event by returning false, which leaves it to the
  // view's absolute pointers.
  EXPECT_FALSE(game->relativePointer(move, 0));
}

TEST_F(GameModeTest, RelativeModeNeedsTheGuestCursorHiddenWhenTheHostDrawsIt) {
  start();
  capture();
  set(Reason::manual, true);
  ASSERT_TRUE(game->relativeActive);
  struct Case {
    bool requested, received, guestVisible, relative;
  };
  // Relative mode is held off only when three things hold together: a host cursor was requested,
  // its data was received, and the guest shows its cursor. The first row has all three; each other
  // row turns one of them off, and relative mode is back.
  for (auto c : {Case{true, true, true, false}, Case{true, true, false, true}, Case{true, false, true, true},
                 Case{false, true, true, true}}) {
    guestCursor->policy.requested = c.requested;
    guestCursor->policy.received = c.received;
    guestCursor->policy.guestVisible = c.guestVisible;
    game->poll();
    EXPECT_EQ(game->relativeActive, c.relative) << c.requested << c.received << c.guestVisible;
  }
  // A pointer override (seamless mode's) keeps it off as well.
  guestCursor->policy = davoz::HostCursorPolicy{};
  // The policy is back at its defaults, so the takeover alone has to explain why relative mode
  // goes off. This local hides the fixture's flag of the same name, which stays false.
  auto seamless = std::make_shared<windowtest::FakeScreenTakeover>();
  parts.view->setScreenTakeover(seamless);
  game->poll();
  EXPECT_FALSE(game->relativeActive);
  parts.view->endScreenTakeover();
}

TEST_F(GameModeTest, OverlayFollowsThePreferenceAndCountsThePresentsOfTheParavirtualDisplay) {
  auto vdisplay = std::make_shared<davoz::VDisplayPCI>(64, 48, false, false, false);
  davoz::UEFIBoard::Devices devices;
  devices.vdisplay = vdisplay;
  // The board carries the display whose presents the overlay counts. It is put in the hooks before
  // start(), so that it is there when the window opens.
  windowHooks.board = std::make_shared<windowtest::FakeRunningBoard>(
      std::make_shared<davoz::UEFIBoard>(nullptr, devices, davoz::UEFIEntry{}));
  start();
  auto presents = [&](int n) {
    // The producer value has to keep rising from one call to the next, since every doorbell write
    // stands for one more present. An ordinary local would begin at 0 again with each call and the
    // counter would run backwards.
    static uint32_t producer = 0;
    for (int i = 0; i < n; ++i) vdisplay->barWrite(0, davoz::VDisplayPCI::Reg::doorbell, 4, ++producer);
  };
  // These 100 presents come before the overlay exists and must not count: the first refresh only
  // stores the counter as its base and shows 0 FPS.
  presents(100);
  UserDefaults::standard()->set(true, "pivla.gameMode.overlay");
  set(Reason::manual, true);
  ASSERT_TRUE(game->overlay);
  auto label = game->overlay->label;
  EXPECT_EQ(label->superview(), parts.view);
  EXPECT_EQ(label->textColor(), ui::NSColor::white()) << "white text on the dark backing";
  ASSERT_TRUE(label->layer());
  EXPECT_EQ(label->layer()->backgroundColor, (ui::NSColor{0, 0, 0, 0.55}));
  EXPECT_EQ(label->stringValue(), " 0 FPS ") << "the first refresh has nothing to compare with";
  presents(30);
  // The rate is the difference of the counter over the time between refreshes: 30 presents in 0.5
  // s give 60 FPS, and the 15 further down give 30.
  loop.advance(0.5);
  EXPECT_EQ(label->stringValue(), " 60 FPS ");

  // Latency samples of relative-mode events: mean and 95th percentile.
  game->meter.latency(10);
  // Samples of 10 and 20 ms have a mean of 15.0 and a 95th percentile of 20.0. The meter belongs
  // to the controller and not to the overlay, so both figures are still there when a new overlay
  // is made at the end.
  game->meter.latency(20);
  presents(15);
  loop.advance(0.5);
  EXPECT_EQ(label->stringValue(), " 30 FPS · giriş 15.0 ms (p95 20.0) ");

  set(Reason::manual, false);
  EXPECT_FALSE(game->overlay);
  EXPECT_EQ(label->superview(), nullptr);
  set(Reason::manual, true);
  ASSERT_TRUE(game->overlay);
  EXPECT_EQ(game->overlay->label->stringValue(), " 0 FPS · giriş 15.0 ms (p95 20.0) ")
      << "a new overlay starts its frame rate afresh";
}

TEST_F(GameModeTest, OverlayWithoutTheDisplayAndAcrossTheCounterWrap) {
  open();
  // Six below 2^32. The lambda reads count by reference, so the refresh after half a second sees
  // 4, and the unsigned subtraction 4 - 4294967290 wraps to 10 frames, which is 20 FPS.
  uint32_t count = 4294967290u;
  davoz::FrameRateMeter meter(1.0);
  auto overlay = GameOverlay::make(parts.view, [&] { return meter; }, [&] { return std::optional<uint32_t>(count); });
  count = 4;
  loop.advance(0.5);
  EXPECT_EQ(overlay->label->stringValue(), " 20 FPS ") << "10 frames in 0.5 s across the wrap";
  overlay->remove();

  auto without = GameOverlay::make(parts.view, [&] { return meter; }, [] { return std::optional<uint32_t>(); });
  // No counter at all shows a dash instead of 0, so a machine without the paravirtual display is
  // not mistaken for one that has stopped drawing.
  EXPECT_EQ(without->label->stringValue(), " — FPS ");
  without->remove();
}

TEST_F(GameModeTest, ControlCommandTable) {
  start();
  struct Case {
    std::vector<std::string> tokens;
    std::vector<Bytes> mouse, pad;
    std::string statusHas;
  };
  // Thirteen bytes: two for the buttons, the hat, four 16-bit axes and two triggers. A hat of 8 is
  // the centred position, so a report at rest is not all zeros.
  const Bytes neutralPad{0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Empties the pad's stream, so that the first row sees only what its own command sends.
  reports(padSlot);
  // The rows run in order on one controller and lean on each other. Deltas are signed bytes, so -3
  // arrives as 0xFD; an axis of 0.5 becomes 16384, sent as 0x00, 0x40. Button text that is not a
  // number from 0 to 65535 counts as 0 and gives the neutral report, whereas a relative move with
  // a missing or unreadable number sends nothing.
  const std::vector<Case> cases{
      {{"game"}, {}, {}, "etkin=false nedenler=[] göreli=false"},
      {{"game", "rel", "5"}, {}, {}, ""},
      {{"game", "rel", "5", "-3"}, {{0, 5, 0xFD, 0}}, {}, ""},
      {{"game", "rel", "5", "x"}, {}, {}, ""},
      {{"game", "pad", "1", "0.5"}, {}, {{1, 0, 8, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}}, ""},
      {{"game", "pad", "x"}, {}, {neutralPad}, ""},
      // A report equal to the one before is not sent again, so these alternate.
      {{"game", "pad", "+2"}, {}, {{2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, ""},
      {{"game", "pad", "65536"}, {}, {neutralPad}, ""},
      {{"game", "pad", "3"}, {}, {{3, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, ""},
      {{"game", "pad", "-1"}, {}, {neutralPad}, ""},
      {{"game", "on"}, {}, {}, "etkin=true nedenler=[\"manual\"]"},
      {{"game", "fullscreen", "1"}, {}, {}, "nedenler=[\"manual\"]"},  // the VM preference is off
      {{"game", "off"}, {}, {}, "etkin=false nedenler=[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens.size() > 1 ? c.tokens[1] + " " + std::to_string(c.tokens.size()) : "status");
    std::string log = logOf([&] { slot->command(c.tokens); });
    EXPECT_EQ(reports(mouseSlot), c.mouse);
    EXPECT_EQ(reports(padSlot), c.pad);
    EXPECT_NE(log.find("[oyun] durum: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.statusHas), std::string::npos) << log;
  }
  // The whole status line, with two reasons.
  game->state.enabledForVM = true;
  std::string log = logOf([&] {
    slot->command({"game", "on"});
    slot->command({"game", "fullscreen", "1"});
  });
  EXPECT_NE(log.find("[oyun] durum: etkin=true nedenler=[\"fullscreenApp\", \"manual\"] göreli=false "
                     "fareHazır=true gamepad=true autoPauseBastır=true pilBastır=true winTuşuYok=true "
                     "tamEkran=true denetleyici=-\n"),
            std::string::npos)
      << log;
  slot->command({"game", "fullscreen"});
  EXPECT_EQ(game->state.reasons(), std::set<Reason>{Reason::manual}) << "no value turns the reason off";
}

TEST_F(GameModeTest, RunCommandQueuesAGameRequestUntilTheAgentIsReady) {
  GuestWindow::Info info;
  info.name = "Oyunlar";
  info.bundlePath = "/vms/Oyunlar.davoz";
  start(true, info);
  slot->command({"game", "run", "C:\\Games\\x.exe", "elevate"});
  slot->command({"game", "run", "C:\\Games\\y.exe"});
  slot->command({"game", "run"});
  // Three commands but two requests: run without a path queues nothing.
  ASSERT_EQ(runHost->queued.size(), 2u);
  EXPECT_TRUE(runHost->dispatched.empty()) << "no agent";
  const auto& r = runHost->queued[0];
  EXPECT_EQ(r.vm, "Oyunlar");
  EXPECT_EQ(r.bundlePath, "/vms/Oyunlar.davoz");
  EXPECT_EQ(r.macPath, "C:\\Games\\x.exe");
  EXPECT_TRUE(r.isGuestPath());
  EXPECT_EQ(r.elevation, davoz::ExeElevation::always);
  // The run command marks its request as a game although the VM preference is off, unlike
  // runProgram(), which follows the preference.
  EXPECT_TRUE(r.game);
  EXPECT_EQ(runHost->queued[1].elevation, davoz::ExeElevation::automatic);
}

TEST_F(GameModeTest, MenuItemsTheirMarksAndTheProgramItemWaitingForTheAgent) {
  start();
  auto menu = makeMenu();
  auto top = menu->itemAtPath("Oyun Modu");
  ASSERT_TRUE(top);
  ASSERT_TRUE(top->image) << "the game controller symbol";
  EXPECT_EQ(top->image->accessibilityDescription, "Oyun Modu");
  auto sub = top->submenu();
  ASSERT_TRUE(sub);
  std::vector<std::string> titles;
  // Separators keep their place in the list, so the indexes used below count them: 3 is the
  // full-screen item, 4 the overlay and 7 the program item.
  for (auto& item : sub->items()) titles.push_back(item->isSeparatorItem() ? "-" : item->title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Oyun Modu", "-", "Bu VM'de Oyunlar için Otomatik",
                                              "Tam Ekran Uygulamada Otomatik", "FPS ve Gecikme Göstergesi",
                                              "Önerilen İşlemci ve Bellek…", "-", "Windows Programı Çalıştır…"}));
  auto toggle = sub->itemAtIndex(0);
  EXPECT_EQ(toggle->keyEquivalent, "g");
  EXPECT_EQ(toggle->keyEquivalentModifierMask, ui::NSEventModifierFlag::control | ui::NSEventModifierFlag::command);

  // The marks and the enabled state are worked out when the menu updates, as it does before it
  // opens. Without this call the items would show what they had before.
  sub->update();
  EXPECT_EQ(toggle->state, ui::NSControlStateValue::off);
  EXPECT_EQ(sub->itemAtIndex(3)->state, ui::NSControlStateValue::on) << "automatic in full screen unless set";
  EXPECT_FALSE(sub->itemAtIndex(7)->isEnabled()) << "no guest agent";

  ASSERT_TRUE(driver.pickMenuItem(*menu, "Oyun Modu/Oyun Modu"));
  ASSERT_TRUE(driver.pickMenuItem(*menu, "Oyun Modu/FPS ve Gecikme Göstergesi"));
  ASSERT_TRUE(driver.pickMenuItem(*menu, "Oyun Modu/Tam Ekran Uygulamada Otomatik"));
  sub->update();
  EXPECT_TRUE(game->state.active());
  EXPECT_EQ(toggle->state, ui::NSControlStateValue::on);
  EXPECT_TRUE(game->overlay) << "the overlay turned on while game mode is on";
  EXPECT_EQ(sub->itemAtIndex(4)->state, ui::NSControlStateValue::on);
  EXPECT_FALSE(game->state.autoOnFullscreen);
  EXPECT_EQ(sub->itemAtIndex(3)->state, ui::NSControlStateValue::off);
  ASSERT_TRUE(driver.pickMenuItem(*menu, "Oyun Modu/FPS ve Gecikme Göstergesi"));
  EXPECT_FALSE(game->overlay);
}

TEST_F(GameModeTest, RunProgramSendsThePickedFileAsARequestOfThisVM) {
  GuestWindow::Info info;
  info.name = "Oyunlar";
  start(true, info);
  testkit::Responder answers;
  answers.answerOpenPanel({"/tmp/setup.exe"});
  game->runProgram();
  // The empty answer stands for a cancelled panel. It must be given before runProgram(), which
  // asks the panel during the call.
  answers.answerOpenPanel({});
  game->runProgram();
  ASSERT_EQ(runHost->queued.size(), 1u) << "a cancelled panel sends nothing";
  const auto& r = runHost->queued[0];
  EXPECT_EQ(r.vm, "Oyunlar");
  EXPECT_EQ(r.bundlePath, std::nullopt);
  EXPECT_EQ(r.macPath, "/tmp/setup.exe");
  EXPECT_EQ(r.elevation, davoz::ExeElevation::automatic);
  EXPECT_FALSE(r.game) << "the VM preference is off";
}

TEST_F(GameModeTest, PresetAlertTellsTheSuggestionAndOffersTheSettingsOnlyWithABundle) {
  GuestWindow::Info info;
  info.bundlePath = "/vms/a.davoz";
  // The resources are the ones the window was started with, not the test process's.
  setenv("HV_CPUS", "6", 1);
  start(true, info, {{"HV_CPUS", "1"}, {"HV_MEM", "1024"}});
  unsetenv("HV_CPUS");
  testkit::Responder answers;
  answers.answerAlert("Oyunlar için önerilen: ", "Kapat");
  game->showPreset();
  ASSERT_EQ(answers.alertsSeen().size(), 1u);
  const auto& seen = answers.alertsSeen()[0];
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Yapılandırmayı Aç", "Kapat"}));
  EXPECT_NE(seen.messageText.find(" GB bellek"), std::string::npos) << seen.messageText;
  // rfind with position 0 can match only at the very start, so this checks the beginning of the
  // text and leaves out the figures of the Mac the test runs on.
  EXPECT_EQ(seen.informativeText.rfind("Şu an: 1 vCPU, 1 GB. Bu Mac: ", 0), 0u) << seen.informativeText;
  EXPECT_NE(seen.informativeText.find("GB. macOS'a en az 2 çekirdek ve belleğin yarısı bırakılır.\n\nDeğişiklik VM "
                                      "kapalıyken Yapılandırma'dan yapılır."),
            std::string::npos);
}

TEST_F(GameModeTest, ControlCommandsReachTheController) {
  start();
  // Goes through the GameControl interface instead of the slot's own type, to show that commands
  // and the active state pass through it to the controller.
  GameControl* h = slot.get();
  EXPECT_FALSE(h->active());
  const std::string log = logOf([&] { h->command({"game", "on"}); });
  EXPECT_NE(log.find("[oyun] durum: etkin=true"), std::string::npos) << log;
  EXPECT_TRUE(h->active());
}

TEST_F(GameModeTest, ControlCommandWithoutAControllerOnlySaysSo) {
  // A slot that was never attached to a window: a command must end with the log line and must not
  // reach for a controller.
  GameModeSlot empty{GameModeController::Parts(seamlessMode, effects, runHosts)};
  ASSERT_FALSE(empty.controller());
  EXPECT_EQ(logOf([&] { empty.command({"game", "on"}); }), "[oyun] denetleyici yok\n");
  EXPECT_FALSE(empty.active());
}

}  // namespace
}  // namespace pivla
