// The window-mode runner's wiring of the parts above its core, on an offscreen window assembled as
// the runner does: where their menus land and that the game-mode menu and control command drive
// the one controller the window got.
#include <algorithm>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "pivla/settings/BoardSettings.h"
#include "pivla/tests/SessionTestSupport.h"
#include "pivla/seamless/start/CoherenceIntroController.h"
#include "pivla/CoherenceRunnerLinks.h"
#include "pivla/SeamlessStartLinks.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/UEFIWindow.h"
#include "pivla/WindowRoles.h"
#include "pivla/WiredParts.h"
#include "pivla/settings/WindowSettings.h"
#include "pivla/gamemode/GameModeController.h"
#include "pivla/gamemode/GameModeSlot.h"
#include "pivla/seamless/CoherenceController.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/integration/GuestAppsMenu.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/integration/GuestNotifications.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/seamless/start/DisplayPathNotice.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/window/GameControl.h"
#include "pivla/window/GuestWindowControl.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/testkit/Responder.h"
#include "vmm/seamless/CoherenceFailure.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {
namespace {

RunnerSession& freshSession() { return sessiontest::freshSession("uefi"); }
using sessiontest::dropParts;

class RunnerWiringTest : public windowtest::WindowTest {
 protected:
  RunnerSession& session() { return *session_; }
  RunnerSession* session_ = &freshSession();

  void SetUp() override {
    // The parts write their records and shims under the home folder and the registry.
    for (const char* key : {"HOME", "KELTO_APP_REGISTRY_DIR"}) {
      const char* old = std::getenv(key);
      saved.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("KELTO_APP_REGISTRY_DIR", (home.path() + "/registry").c_str(), 1);
    dropParts(session());
    const std::map<std::string, std::string> env{{"HV_USB", "0"}, {"HV_NAME", "Deneme VM"}};
    const auto integration = IntegrationSettings::fromEnvironment(env, home.path());
    session().config().integration = integration;
    session().config().gameMode = GameModeSettings::fromEnvironment(env);
    settings = WindowSettings::fromEnvironment(env, home.path());
    // The window's parts as the UEFI window's start builds them, with the seamless start made
    // once the window exists rather than while it is assembled.
    WindowRun run = WindowRun::uefi(settings);
    run.sigtermInstalled = false;
    run.seamlessStartAtAssembly = false;
    roles = &buildWindowRoles(session(), run);
    GuestWindow::Info info;
    info.name = "Deneme VM";
    info.hooks = roles;
    open({}, false, info);
    attachToWindow(session(), run, parts.controller);
    loop.runUntilIdle();
  }
  void TearDown() override {
    dropParts(session());
    for (const auto& [key, value] : saved) {
      if (value)
        ::setenv(key.c_str(), value->c_str(), 1);
      else
        ::unsetenv(key.c_str());
    }
  }

  base::testing::ScratchDir home{"kelto-runner-wiring"};
  WindowSettings settings;
  // What the window was made with.
  const GuestWindowHooks* roles = nullptr;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  static int indexOf(const ui::NSMenu& menu, const std::string& title) {
    for (int i = 0; i < menu.numberOfItems(); ++i)
      if (menu.itemAtIndex(i)->title == title) return i;
    return -1;
  }
};

// The slow display path notice reaches the Mac as a guest notification once the run's guest
// integrations exist, and is dropped before.
TEST_F(RunnerWiringTest, SeamlessNoticesGoOutAsGuestNotifications) {
  auto& post = seamlessNoticePoster(session());
  post.postToast(seamless::DisplayPathNotice::toast());  // no integrations yet: nothing to post through
  ASSERT_FALSE(integrationOf(session()).integrations());
  ASSERT_TRUE(session().agentHosts().integrations);
  session().agentHosts().integrations->create();
  auto integrations = integrationOf(session()).integrations();
  ASSERT_TRUE(integrations && integrations->notifications());
  const auto before = integrations->notifications()->postedCount();
  post.postToast(seamless::DisplayPathNotice::toast());
  loop.runUntilIdle();
  EXPECT_EQ(integrations->notifications()->postedCount(), before + 1);
}

TEST_F(RunnerWiringTest, TheWindowMenusCarryTheGuestApplicationsAndAWorkingGameMode) {
  auto main = ui::NSApplication::shared().mainMenu();
  ASSERT_NE(main, nullptr);
  // Once, after "Görünüm", with the guest applications' menu.
  int apps = 0;
  for (auto& item : main->items()) apps += item->title == "Windows Uygulamaları";
  EXPECT_EQ(apps, 1);
  EXPECT_EQ(indexOf(*main, "Windows Uygulamaları"), indexOf(*main, "Görünüm") + 1);
  EXPECT_EQ(main->itemWithTitle("Windows Uygulamaları")->submenu(), integrationOf(session()).guestApps()->menu());
  auto viewItem = main->itemWithTitle("Görünüm");
  ASSERT_NE(viewItem, nullptr);
  auto view = viewItem->submenu();
  const int seamless = indexOf(*view, "Kesintisiz");
  ASSERT_GE(seamless, 0);
  EXPECT_EQ(indexOf(*view, "Oyun Modu"), seamless + 1);
  // The tools entry of the actions menu has its action on the window's controller.
  EXPECT_TRUE(parts.controller->respondsToSelector("installGuestTools:"));

  // Game mode: one controller for this window (the menus are the application's, so one test
  // carries both), driven by the control command and by its menu.
  ASSERT_TRUE(wiredParts(session()).gameMode);
  auto game = wiredParts(session()).gameMode->controller();
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(game->gwc.lock(), parts.controller);
  GameControl* control = session().controlTargets()->game;
  ASSERT_TRUE(control);

  control->command({"game", "on"});
  loop.runUntilIdle();
  EXPECT_TRUE(game->state.active());
  EXPECT_TRUE(control->active());
  EXPECT_TRUE(game->facts().suppressesAutoPause.load());

  // The menu's own toggle turns it off again.
  auto gameMenu = view->itemWithTitle("Oyun Modu")->submenu();
  ASSERT_NE(gameMenu, nullptr);
  ASSERT_TRUE(gameMenu->performActionForItemAtIndex(indexOf(*gameMenu, "Oyun Modu")));
  loop.runUntilIdle();
  EXPECT_FALSE(game->state.active());
  EXPECT_FALSE(control->active());
}

TEST_F(RunnerWiringTest, AFullScreenWindowsApplicationInSeamlessModeTurnsGameModeOn) {
  auto game = wiredParts(session()).gameMode->controller();
  ASSERT_NE(game, nullptr);
  auto seamless = seamlessControllerOf(session());
  ASSERT_NE(seamless, nullptr);
  game->state.enabledForVM = true;  // games turn game mode on in this VM
  seamless->active = true;
  loop.advance(1.1);
  EXPECT_FALSE(game->state.active()) << "seamless mode alone is not a full-screen application";

  seamless->screenState.savedPresentation = 0;
  loop.advance(1.1);
  EXPECT_TRUE(game->state.active());
  EXPECT_EQ(game->state.reasons().count(GameModeController::Reason::fullscreenApp), 1u);

  seamless->screenState.savedPresentation.reset();
  loop.advance(1.1);
  EXPECT_FALSE(game->state.active()) << "the application left full screen";
  seamless->active = false;
}

TEST_F(RunnerWiringTest, TheDockMenuListsTheGuestsOpenWindowsWhileSeamlessModeRuns) {
  auto seamless = seamlessControllerOf(session());
  ASSERT_NE(seamless, nullptr);
  auto apps = integrationOf(session()).guestApps();
  ASSERT_NE(apps, nullptr);
  auto titles = [](const ui::NSMenu& menu) {
    std::vector<std::string> out;
    for (auto& item : menu.items()) out.push_back(item->title);
    return out;
  };
  auto has = [&](const std::vector<std::string>& list, const std::string& t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  davoz::GuestWindowList list;
  davoz::GuestWindowInfo notepad;
  notepad.id = 7;
  notepad.title = "Not Defteri";
  notepad.process = "notepad.exe";
  list.windows = {notepad};
  seamless->lastList = list;
  EXPECT_FALSE(has(titles(*apps->dockMenu()), "Açık Pencereler")) << "seamless mode is off";

  seamless->active = true;
  seamless->options.groupDockWindows = false;
  auto dock = apps->dockMenu();
  EXPECT_TRUE(has(titles(*dock), "Açık Pencereler"));
  EXPECT_TRUE(has(titles(*dock), "Not Defteri"));
  seamless->active = false;
  seamless->lastList.reset();
}

// The VM's game-mode preference brings the game devices onto the USB controller, unless the
// environment says otherwise.
TEST(RunnerGameDevicesTest, ThePreferenceAddsTheGameDevicesUnlessTheEnvironmentDecides) {
  UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
  using Env = std::map<std::string, std::string>;
  const Env vm{{"HV_NAME", "Oyun VM"}};
  EXPECT_FALSE(withGameDevices(GameModeSettings::fromEnvironment(vm)));
  UserDefaults::standard()->set(true, "pivla.gameMode.Oyun VM");
  EXPECT_TRUE(withGameDevices(GameModeSettings::fromEnvironment(vm)));
  Env off = vm;
  off["HV_GAME_USB"] = "0";
  EXPECT_FALSE(withGameDevices(GameModeSettings::fromEnvironment(off)));
  // A value that is neither a yes nor a no word leaves the preference in charge.
  for (const char* other : {"2", "", "belki"}) {
    Env odd = vm;
    odd["HV_GAME_USB"] = other;
    EXPECT_TRUE(withGameDevices(GameModeSettings::fromEnvironment(odd))) << "HV_GAME_USB=" << other;
  }
  // The bundle names the VM before its name does.
  EXPECT_FALSE(withGameDevices(GameModeSettings::fromEnvironment({{"HV_NAME", "Oyun VM"}, {"HV_BUNDLE", "/b.kelto"}})));
  // Another VM's preference is not this one's, and HV_GAME_USB turns the devices on without one.
  EXPECT_FALSE(withGameDevices(GameModeSettings::fromEnvironment({{"HV_NAME", "Ofis VM"}})));
  EXPECT_TRUE(withGameDevices(GameModeSettings::fromEnvironment({{"HV_NAME", "Ofis VM"}, {"HV_GAME_USB", "On"}})));
  // The boot's board carries the choice as a value.
  RunnerConfig config;
  config.gameMode = GameModeSettings::fromEnvironment(vm);
  EXPECT_TRUE(windowBootConfig(config, nullptr).board.input.usbGameDevices);
  config.gameMode = GameModeSettings::fromEnvironment(off);
  EXPECT_FALSE(windowBootConfig(config, nullptr).board.input.usbGameDevices);
}

// The window mode asks the host screen for the EDID's native size once the window's hooks exist;
// a value the user set, even an empty one, is kept.
TEST_F(RunnerWiringTest, TheWindowBootTakesTheHostScreensPixelsAsTheNativeSize) {
  ui::NSScreen::setScreensForTesting({windowtest::testScreen(1512, 982, 2)});
  RunnerConfig config;
  config.environment = {{"HV_USB", "0"}, {"QT_QPA_PLATFORM", "offscreen"}};
  config.window = WindowSettings::fromEnvironment(config.environment, "/home/u");
  EXPECT_FALSE(windowBootConfig(config, freshSession().windowControl()).board.gpu.edidNativeGiven) << "no window yet";
  auto& cursor = wiredParts(session()).cursor;
  cursor = std::make_shared<GuestCursor>();
  session().setWindowControl(
      std::make_shared<GuestWindowControl>(config.window.hostDisplay, session().displaySettings(), *cursor));
  EXPECT_EQ(windowBootConfig(config, session().windowControl()).board.gpu.edidNative, davoz::EDID::Size(3024, 1964));
  for (const std::string kept : {"", "2000x1000"}) {
    config.board.gpu = pivla::settings::readVirtioGPUSettings({{"HV_EDID_NATIVE", kept}});
    EXPECT_EQ(windowBootConfig(config, session().windowControl()).board.gpu, config.board.gpu) << kept;
  }
}

TEST_F(RunnerWiringTest, TheIntroductionMenuItemOpensThePanelAtItsFirstPage) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "controller made at launch" : "controller gone");
    auto& intro = session().seamlessIntro();
    if (!present) intro.reset();
    ASSERT_TRUE(parts.controller->tryToPerform("showCoherenceIntro:", nullptr));
    loop.runUntilIdle();
    ASSERT_NE(intro, nullptr);
    auto panel = intro->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(intro->panelIsAuto());
    EXPECT_EQ(panel->pager.index(), 0);
    panel->finish(false);
    loop.runUntilIdle();
  }
}

// Each role the window reads is played by the run's own part behind it: the window of a run
// finds every one it has, answering as that part does.
TEST_F(RunnerWiringTest, TheRunsPartsPlayTheWindowsRoles) {
  const GuestWindowHooks& hooks = *roles;
  ASSERT_TRUE(hooks.board && hooks.agent && hooks.pause && hooks.suspend && hooks.updateGuard);
  ASSERT_TRUE(hooks.tools && hooks.seamless && hooks.seamlessStart);
  // No agent bridge has started: no version, and nothing reaches the guest.
  EXPECT_EQ(hooks.agent->version(), std::nullopt);
  EXPECT_FALSE(hooks.agent->requestDisplay(1280, 800, std::nullopt));
  EXPECT_FALSE(hooks.agent->sendGuestExec(davoz::GuestExecRequest{}));
  EXPECT_EQ(hooks.agent->guestIP(), std::nullopt);
  // A pause needs a machine or the demonstration.
  EXPECT_FALSE(hooks.pause->available());
  session().pause().setDemoMode(true);
  EXPECT_TRUE(hooks.pause->available());
  session().pause().setDemoMode(false);
  EXPECT_FALSE(hooks.suspend->available()) << "no suspend folder and no machine";
  EXPECT_FALSE(hooks.suspend->resumedFromImage());
  EXPECT_EQ(hooks.updateGuard->backupUnavailable(), std::nullopt) << "no bundle: no library to ask";
  // Seamless mode is the one controller the window got, and it is off.
  auto controller = wiredParts(session()).seamless->made();
  ASSERT_TRUE(controller);
  EXPECT_FALSE(hooks.seamless->active());
  controller->active = true;
  EXPECT_TRUE(hooks.seamless->active());
  controller->active = false;
  EXPECT_FALSE(hooks.seamlessStart->pending());
}

// The run's guest cursor, which the window shows and the agent bridge feeds, asks seamless mode
// whether the pointer is over one of its windows.
TEST_F(RunnerWiringTest, TheRunsCursorAsksSeamlessModeOfItsWindows) {
  const auto& cursor = wiredParts(session()).cursor;
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(roles->seamlessPointer);
  EXPECT_EQ(cursor->seamlessWindows(), roles->seamlessPointer);
  EXPECT_FALSE(roles->seamlessPointer->pointerOverSeamlessWindow()) << "seamless mode is off";
}

// The suspend item's role asks the run's suspend service and its guest pause: a suspend needs
// the VM's folder and a machine, and never starts while the guest is shutting down.
TEST_F(RunnerWiringTest, ASuspendNeedsAFolderAndAMachineAndNoShutdown) {
  RunnerConfig config;
  config.suspend.bundle = home.path() + "/Deneme.kelto";
  auto* run = &sessiontest::freshSession("uefi", config);
  const auto suspend = buildWindowRoles(*run, WindowRun::linuxGuest()).suspend;
  ASSERT_TRUE(suspend);
  EXPECT_FALSE(suspend->available()) << "no machine yet";
  run->suspend().setMachine(davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1));
  EXPECT_TRUE(suspend->available());
  run->pause().prepareGuestForShutdown();
  loop.runUntilIdle();
  ASSERT_TRUE(run->pause().isShuttingDown());
  EXPECT_FALSE(suspend->available()) << "the guest is on its way down";
  run->suspend().setMachine(nullptr);
}

}  // namespace
}  // namespace pivla

namespace pivla {
namespace {

// The seamless controller's links read the run as it is at each call: no bridge yet (no agent,
// nothing sent), the pause and the display quality as the session has them.
TEST_F(RunnerWiringTest, TheSeamlessControllersLinksReadTheRunAtEachCall) {
  auto links = wiredParts(session()).coherenceLinks;
  ASSERT_TRUE(links);
  EXPECT_FALSE(links->ready());
  EXPECT_EQ(links->guestVersion(), std::nullopt);
  EXPECT_FALSE(links->send(davoz::AgentMessage{davoz::AgentMessage::Coherence{true}}));
  EXPECT_FALSE(links->requestDisplay(1920, 1080, 100));
  EXPECT_EQ(links->presenter(), nullptr);
  EXPECT_EQ(links->vdisplay(), nullptr);

  EXPECT_FALSE(links->paused());
  session().pause().setDemoMode(true);
  ASSERT_TRUE(session().pause().setPaused(true, GuestPause::Reason::user));
  EXPECT_TRUE(links->paused());
  session().pause().setPaused(false, GuestPause::Reason::user);
  EXPECT_FALSE(links->paused());

  ::testing::internal::CaptureStderr();
  session().displaySettings().applyDisplayQuality(davoz::DisplayQuality::performance, std::nullopt);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(links->quality(), davoz::DisplayQuality::performance);
  EXPECT_EQ(links->guestScale(2.0), davoz::DisplayQuality(davoz::DisplayQuality::performance).guestScale(2.0));
}

// The window's install entry, seamless mode's failure banner and its start's banners start the
// tools through the run's one installer: each reaches the run's window, which has no agent, no
// keyboard installer and no tools CD, and so explains what to do.
TEST_F(RunnerWiringTest, TheWindowAndSeamlessModeStartTheToolsThroughTheRunsOneInstaller) {
  testkit::Responder answers;
  const GuestWindowHooks& hooks = *roles;
  ASSERT_TRUE(hooks.tools);
  auto explained = [&] {
    loop.runUntilIdle();
    const auto& seen = answers.alertsSeen();
    const bool ok = !seen.empty() && seen.back().messageText == "Tavrin Araçları CD'si takılı değil";
    return std::make_pair(seen.size(), ok);
  };

  answers.answerAlert("Tavrin Araçları CD'si takılı değil", "Tamam");
  hooks.tools->startInstall();
  EXPECT_EQ(explained(), std::make_pair(size_t(1), true)) << "the window's entry";

  auto controller = seamlessControllerOf(session());
  ASSERT_TRUE(controller);
  controller->showFailureBanner(davoz::CoherenceFailure::toolsMissing);
  ASSERT_TRUE(controller->failureBanner);
  std::shared_ptr<ui::NSButton> install;
  for (auto& [weak, action] : controller->failureBanner->actions)
    if (auto b = weak.lock(); b && b->title() == "Araçları Kur") install = b;
  ASSERT_TRUE(install);
  answers.answerAlert("Tavrin Araçları CD'si takılı değil", "Tamam");
  controller->failureBanner->pressed(*install);
  EXPECT_EQ(explained(), std::make_pair(size_t(2), true)) << "seamless mode's failure banner";

  auto host = wiredParts(session()).seamlessStartHost;
  ASSERT_TRUE(host && host->tools);
  answers.answerAlert("Tavrin Araçları CD'si takılı değil", "Tamam");
  host->tools->startInstall();
  EXPECT_EQ(explained(), std::make_pair(size_t(3), true)) << "the seamless start's banners";
  EXPECT_EQ(answers.pending(), 0u);
}

// Before the run's tools are wired, the one installer does nothing: no window entry, no banner
// button reaches a window.
TEST_F(RunnerWiringTest, TheToolsInstallerOfARunWithoutToolsDoesNothing) {
  testkit::Responder answers;
  RunnerSession& bare = freshSession();
  toolsInstallerOf(bare)->startInstall();
  loop.runUntilIdle();
  EXPECT_TRUE(answers.alertsSeen().empty());
}

// The window's pause item and its overlays see and drive the run's one guest pause.
TEST_F(RunnerWiringTest, TheWindowsPauseItemAndItsOverlaysDriveTheRunsPause) {
  GuestPause& pause = session().pause();
  pause.setDemoMode(true);
  auto coordinator = VMOverlayCoordinator::attached(parts.controller.get());
  ASSERT_TRUE(coordinator && coordinator->pausedView);
  ASSERT_TRUE(ui::NSApplication::shared().sendAction("togglePauseGuest:", parts.controller, nullptr));
  loop.runUntilIdle();
  EXPECT_TRUE(pause.isPaused());
  EXPECT_EQ(pause.reason(), GuestPause::Reason::user);
  EXPECT_TRUE(coordinator->paused());
  EXPECT_FALSE(coordinator->pausedView->isHidden()) << "the paused overlay shows";
  ASSERT_TRUE(coordinator->pausedView->onResume);
  coordinator->pausedView->onResume();
  loop.runUntilIdle();
  EXPECT_FALSE(pause.isPaused());
  EXPECT_FALSE(coordinator->paused());
  pause.setDemoMode(false);
}

// The seamless start's links answer for the window controller they were made for.
TEST_F(RunnerWiringTest, TheSeamlessStartsLinksAnswerForTheirWindowController) {
  SeamlessStartLinks links(parts.controller, session().agentBridge());
  EXPECT_EQ(links.vmWindow(), parts.controller->win);
  EXPECT_EQ(links.vmName(), "Deneme VM");
  EXPECT_EQ(links.menuTarget(), parts.controller);
  EXPECT_FALSE(links.bridge()) << "no bridge when the start was made";
  EXPECT_FALSE(links.ready());
  EXPECT_EQ(links.guestVersion(), std::nullopt);
  EXPECT_EQ(links.displayQuality(), parts.controller->displaySettings().quality());
  links.focusGuestView();
  EXPECT_EQ(parts.controller->win->firstResponder(), parts.controller->view);
  EXPECT_TRUE(links.diskPartitioned("/nonexistent/disk.img")) << "an unreadable disk counts as partitioned";
}

}  // namespace
}  // namespace pivla
