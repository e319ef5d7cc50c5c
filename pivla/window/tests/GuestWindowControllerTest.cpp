// The window controller: its main menu and validation, the close policy, key combinations, view
// modes and screenshots.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/testing/ScratchDir.h"
#include "pivla/window/GuestPrefs.h"
#include "pivla/window/tests/FakeActiveWindow.h"
#include "pivla/window/tests/FakeSeamlessStart.h"
#include "pivla/window/tests/FakeSeamlessWindowMode.h"
#include "pivla/window/tests/FakeUpdateGuard.h"
#include "pivla/window/tests/FakeWindowAgent.h"
#include "pivla/window/tests/FakeWindowPause.h"
#include "pivla/window/tests/FakeWindowSuspend.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/ui/Sound.h"
#include "platform/ui/Presentation.h"
#include "pivla/window/SymbolImage.h"
#include "platform/graphics/ImageIO.h"
#include "platform/notify/InProcessBackend.h"

namespace pivla::windowtest {
namespace {

using Lines = std::vector<std::string>;
using ViewMode = GuestPrefs::ViewMode;

// Tests fill windowHooks before calling open(), so the window is made with the fakes they need,
// and afterwards steer it by changing the fakes' own fields. The fixture adds lookups into the
// application's main menu and a queue of prepared alert answers. What the window does is read back
// from parts, exits and log.
class GuestWindowControllerTest : public WindowTest {
 protected:
  // A path that matches no item gives nullptr instead of failing, so a caller that goes straight
  // on to update() relies on the path being right. The path is split at slashes, so a title that
  // itself holds a slash has to be found another way, as the zoom item of the window menu is.
  std::shared_ptr<ui::NSMenu> menu(const std::string& path) {
    auto item = ui::NSApplication::shared().mainMenu()->itemAtPath(path);
    return item ? item->submenu() : nullptr;
  }
  // The lookup goes by the titles of the moment. An item whose title changes with its state is
  // therefore looked up once and kept by pointer, and tests that call open() in a loop look their
  // items up again in each round.
  std::shared_ptr<ui::NSMenuItem> item(const std::string& path) {
    return ui::NSApplication::shared().mainMenu()->itemAtPath(path);
  }
  // An answer is queued before the action that raises the alert, because the alert takes its reply
  // from here. alertsSeen() keeps growing for the whole test, so loops compare against an earlier
  // count, and pending() returning 0 shows that every prepared answer was used.
  testkit::Responder answers;
};

TEST_F(GuestWindowControllerTest, MainMenuHasTheSevenMenusInOrderAndTheVMName) {
  GuestWindow::Info info;
  info.name = "Ofis";
  open({}, false, info);
  std::vector<std::string> titles;
  // The titles are gathered in menu order, so the comparison below fails on a moved menu as well
  // as on a missing one. The first menu carries the name from Info, here Ofis, and its items are
  // then addressed through that name.
  for (auto& i : ui::NSApplication::shared().mainMenu()->items()) titles.push_back(i->title);
  EXPECT_EQ(titles, (Lines{"Ofis", "Eylemler", "Aygıtlar", "Görünüm", "Windows Uygulamaları", "Pencere", "Yardım"}));
  EXPECT_EQ(symbolNameOf(item("Eylemler/Askıya Al")->image), "moon.zzz");
  EXPECT_FALSE(item("Eylemler/Ctrl+Alt+Del Gönder")->image);
  EXPECT_EQ(parts.window->title(), "Ofis");
  // The application shows the VM icon (the Dock, the about panel).
  auto icon = ui::NSApplication::shared().applicationIconImage();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->size().width, 1024);
  ASSERT_TRUE(item("Ofis/Ofis VM'sini Kapat"));
  EXPECT_EQ(item("Ofis/Ofis VM'sini Kapat")->keyEquivalent, "q");
  // The start item stays in the menu although the machine is already running, and its tooltip
  // gives the reason it cannot be used.
  ASSERT_TRUE(item("Eylemler/Başlat"));
  EXPECT_EQ(item("Eylemler/Başlat")->toolTip, "Sanal makine zaten çalışıyor");
}

TEST_F(GuestWindowControllerTest, ValidationFollowsTheWindowState) {
  // The agent's role is there from the start; its agent answers once it comes up.
  auto agent = std::make_shared<FakeWindowAgent>();
  // The hook and the test share one agent object, so setting agentVersion further down changes
  // what the open window sees without making the window again.
  windowHooks.agent = agent;
  open();
  auto actions = menu("Eylemler");
  auto view = menu("Görünüm");
  // update() runs the menu's validation. The enabled and check states read below are the results
  // of that run, so it has to be repeated after each change of state.
  actions->update();
  view->update();
  EXPECT_FALSE(item("Eylemler/Başlat")->isEnabled());
  // No picture yet: nothing to save.
  EXPECT_FALSE(item("Eylemler/Ekran Görüntüsü Al")->isEnabled());
  // No agent: seamless mode cannot start.
  EXPECT_FALSE(item("Görünüm/Kesintisiz")->isEnabled());
  EXPECT_EQ(item("Görünüm/Pencere")->state, ui::NSControlStateValue::on);
  EXPECT_EQ(item("Görünüm/Gerçek Boyut (Retina 1:1)")->state, ui::NSControlStateValue::off);
  // Pause belongs to the guest pause object: without it the item is off.
  EXPECT_FALSE(item("Eylemler/Duraklat")->isEnabled());

  // The delivered frame reaches the view through the run loop. Validation before runUntilIdle()
  // could still find no picture to save.
  deliver(frame(64, 40, 1, 2, 3), 64, 40);
  loop.runUntilIdle();
  agent->agentVersion = 4;
  actions->update();
  view->update();
  EXPECT_TRUE(item("Eylemler/Ekran Görüntüsü Al")->isEnabled());
  EXPECT_TRUE(item("Görünüm/Kesintisiz")->isEnabled());
  // Versions 4 and 3 stand on the two sides of the limit: with 4 the seamless item is enabled,
  // with 3 it is off again, even though an agent is present and a picture has arrived.
  agent->agentVersion = 3;
  view->update();
  EXPECT_FALSE(item("Görünüm/Kesintisiz")->isEnabled());
}

// The pause item says what it would do; pausing needs a machine and no shutdown, resuming is
// always there; pausing lets the captured keys and pointer go first.
TEST_F(GuestWindowControllerTest, PauseItemFollowsThePauseState) {
  // The capture state is recorded from inside the toggle callback, not after the action returns.
  // Only this shows the order: whether the keys and pointer were let go before the pause object
  // was called.
  std::vector<bool> capturedAtToggle;
  auto guestPause = std::make_shared<FakeWindowPause>();
  // These references point into the fake, so assigning to them changes what the window reads at
  // its next validation.
  bool& paused = guestPause->isPaused;
  bool& available = guestPause->isAvailable;
  guestPause->onToggle = [&] { capturedAtToggle.push_back(parts.view->captured()); };
  // This hook takes a plain pointer, unlike the agent and suspend hooks, so ownership stays with
  // guestPause in this scope.
  windowHooks.pause = guestPause.get();
  open();
  auto actions = menu("Eylemler");
  // The item is fetched once and kept, since its title turns into Sürdür while paused and the path
  // used here would then find nothing.
  auto pause = item("Eylemler/Duraklat");
  ASSERT_TRUE(pause);
  struct Case {
    bool paused, available;
    const char* title;
    const char* symbol;
    bool enabled;
  };
  // Availability matters in one direction only. Not paused and not available gives a disabled
  // pause item, but the last row is paused and equally unavailable and its resume item is still
  // enabled.
  const Case cases[] = {
      {false, false, "Duraklat", "pause.fill", false},
      {false, true, "Duraklat", "pause.fill", true},
      {true, false, "Sürdür", "play.fill", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + std::string(c.available ? " available" : ""));
    paused = c.paused;
    available = c.available;
    actions->update();
    EXPECT_EQ(pause->title, c.title);
    EXPECT_EQ(symbolNameOf(pause->image), c.symbol);
    EXPECT_EQ(pause->isEnabled(), c.enabled);
  }

  // Starting from running, the first toggle pauses, so the capture is gone when the callback runs
  // and false is recorded. The capture is set again, the second toggle resumes and leaves it
  // alone, and true is recorded. Two toggles cancel out, so the machine ends up running.
  paused = false;
  parts.view->setCaptured(true);
  ASSERT_TRUE(ui::NSApplication::shared().sendAction("togglePauseGuest:", parts.controller, nullptr));
  parts.view->setCaptured(true);
  ASSERT_TRUE(ui::NSApplication::shared().sendAction("togglePauseGuest:", parts.controller, nullptr));
  EXPECT_EQ(capturedAtToggle, (std::vector<bool>{false, true})) << "only a pause releases the capture";
  EXPECT_FALSE(paused);
}

// A window made after a resume from a suspend image takes the view mode saved in it and keeps
// the saved state for its resolution to restore.
TEST_F(GuestWindowControllerTest, AResumedWindowTakesTheSavedViewMode) {
  using Saved = davoz::SuspendDisplayState::Mode;
  struct Case {
    Saved saved;
    GuestPrefs::ViewMode mode;
  } cases[] = {{Saved::actual, GuestPrefs::ViewMode::actual},
               {Saved::fit, GuestPrefs::ViewMode::fit},
               {Saved::full, GuestPrefs::ViewMode::full}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.saved));
    auto suspend = std::make_shared<FakeWindowSuspend>();
    suspend->resumed = true;
    // The frame and the guest size are chosen to be recognisable: the checks below look for width
    // 2048 and the frame (40, 60, 1024, 700) in the state that the resolution object holds for
    // restoring.
    suspend->displayState = davoz::SuspendDisplayState(CGRect(40, 60, 1024, 700), c.saved, 2048, 1280, 2,
                                                       davoz::SuspendDisplayState::currentVersion);
    windowHooks.suspend = suspend;
    open();
    EXPECT_EQ(parts.controller->mode, c.mode);
    ASSERT_TRUE(parts.controller->resolution->restored);
    EXPECT_EQ(parts.controller->resolution->restored->guestWidth, 2048);
    EXPECT_EQ(parts.controller->resolution->restored->frame, CGRect(40, 60, 1024, 700));
    // The full row leaves its window in full screen. It is taken out again, and the loop drained,
    // before the round ends, so that no transition is still running when another window is opened.
    if (parts.window->styleMask() & ui::NSWindowStyle::fullScreen) parts.window->toggleFullScreen();
    loop.runUntilIdle();
  }
  // Without a resume the window starts as its preference says.
  windowHooks.suspend = std::make_shared<FakeWindowSuspend>();
  open();
  // The new fake has not been told that it resumed, so the resolution object must hold nothing to
  // restore.
  EXPECT_FALSE(parts.controller->resolution->restored);
}

TEST_F(GuestWindowControllerTest, CDMenuListsTheISOsOrSaysNone) {
  // The two rounds cover an empty list and a list of two, because the empty one needs a
  // placeholder line where the discs would be.
  for (auto isos : {std::vector<std::string>{}, std::vector<std::string>{"/a/kur.iso", "/b/suruculer.iso"}}) {
    GuestWindow::Info info;
    info.isoPaths = isos;
    open({}, false, info);
    Lines titles;
    // A separator is turned into a dash, so its position is compared along with the titles.
    for (auto& i : parts.controller->cdMenuItems()) titles.push_back(i->isSeparatorItem() ? "—" : i->title);
    // Discs are numbered from 1 in the order of isoPaths and shown by file name alone: /a/kur.iso
    // becomes "CD/DVD 1: kur.iso". The three closing lines added next are the same with and
    // without discs.
    Lines expected = isos.empty() ? Lines{"Takılı ISO yok"} : Lines{"CD/DVD 1: kur.iso", "CD/DVD 2: suruculer.iso"};
    for (auto t : {"—", "Yapılandırmada Değiştir…", "Değişiklik VM kapalıyken uygulanır"}) expected.push_back(t);
    EXPECT_EQ(titles, expected);
  }
}

TEST_F(GuestWindowControllerTest, ClosePolicyFollowsTheRunnersSetting) {
  struct Case {
    WindowCloseAction onClose;
    const char* name;
    bool sigterm;
    const char* answer;  // the alert's button, or none when no alert is expected
    // The expected exit statuses, in order. An empty list means that the machine must go on
    // running. Exits are recorded in the test and not carried out, which is why the window can
    // still be inspected after one.
    std::vector<int32_t> exits;
    bool hidden;
  };
  const Case cases[] = {
      {WindowCloseAction::ask, "ask", false, "Kapat", {0}, false},
      {WindowCloseAction::ask, "ask", false, "Vazgeç", {}, false},
      {WindowCloseAction::forceStop, "forceStop", false, nullptr, {0}, false},
      {WindowCloseAction::keepRunning, "keepRunning", false, nullptr, {}, true},
      // Without the SIGTERM handling, shutting down falls back to asking.
      {WindowCloseAction::shutdown, "shutdown", false, "Vazgeç", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keepRunning row hides the whole application. Without this call the next row would start
    // hidden and fail its own hidden check.
    ui::NSApplication::shared().unhide();
    GuestWindow::Info info;
    info.onClose = c.onClose;
    windowHooks.sigtermInstalled = c.sigterm;
    // The list collects across windows, so the status left by an earlier row has to go before this
    // one is compared.
    exits.clear();
    open({}, false, info);
    if (c.answer) answers.answerAlert("VM kapatılsın mı?", c.answer);
    parts.window->performClose();
    driver.settle();
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(ui::NSApplication::shared().isHidden(), c.hidden);
    // Holds for all rows: hiding acts on the application, so even the keepRunning window still
    // counts as visible, and a cancelled close must not order the window out.
    EXPECT_TRUE(parts.window->isVisible());
    // An answer left over would mean that the expected question never appeared.
    EXPECT_EQ(answers.pending(), 0u);
  }
  ui::NSApplication::shared().unhide();
}

// On a board with the power button, closing asks the guest to shut down (the dialog of Kapat),
// named for the guest it goes to; without one it says that the VM is stopped.
TEST_F(GuestWindowControllerTest, TheCloseDialogTellsWhatTheBoardDoes) {
  // The text is compared whole, so a change of wording in the dialog has to be made here too. This
  // version is expected when sigtermInstalled is false, whichever way the guest is named.
  const std::string noButton =
      "DAVoz'te ACPI güç düğmesi henüz yok: VM durdurulur (Windows temiz kapanmaz). Temiz kapanış için Windows "
      "içinden Başlat → Kapat'ı kullanın. NVRAM kaydedilir.";
  // The sentence begins with the addressee, which each row puts in front: a linux guest is
  // addressed as the general guest, a windows guest by name. The text also warns that a guest that
  // does not answer is stopped.
  const std::string button =
      " güç düğmesi sinyali gönderilir ve sistem temiz kapanır. Misafir yanıt vermezse VM durdurulur (NVRAM "
      "kaydedilir).";
  struct Case {
    bool sigterm;
    const char* guest;
    std::string informative;
  } cases[] = {
      {true, "linux", "Misafire" + button},
      {true, "windows", "Windows'a" + button},
      {false, "linux", noButton},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.guest) + (c.sigterm ? " with the button" : " without"));
    windowHooks.sigtermInstalled = c.sigterm;
    GuestWindow::Info info;
    info.onClose = WindowCloseAction::ask;
    exits.clear();
    open({{"HV_GUEST_OS", c.guest}}, false, info);
    // The responder lives as long as the test, so the alerts of earlier rows are still in its
    // list. Exactly one more than this count must be there after the close.
    const size_t seen = answers.alertsSeen().size();
    answers.answerAlert("kapatılsın mı?", "Vazgeç");
    parts.window->performClose();
    driver.settle();
    ASSERT_EQ(answers.alertsSeen().size(), seen + 1);
    EXPECT_EQ(answers.alertsSeen().back().informativeText, c.informative);
    EXPECT_EQ(answers.alertsSeen().back().buttons, (std::vector<std::string>{"Kapat", "Vazgeç"}));
    // The answer was Vazgeç, so the dialog must leave no exit behind, with or without the power
    // button.
    EXPECT_TRUE(exits.empty());
  }
  // Puts the hook back to the state without signal handling once the rows are done.
  windowHooks.sigtermInstalled = false;
}

TEST_F(GuestWindowControllerTest, APreUpdateSnapshotThatCannotBeMadeIsOfferedDisabledWithTheReason) {
  auto guard = std::make_shared<FakeUpdateGuard>();
  windowHooks.updateGuard = guard;
  open();
  const std::string why = "Bu kitaplığın dosya sistemi dosya klonlarını desteklemiyor.";
  // The fake's reason decides everything: while it holds a text the item is disabled and shows
  // that text as its tooltip, and once it is reset the item is enabled.
  guard->why = why;
  menu("Eylemler")->update();
  auto backup = item("Eylemler/Güncellemeden Önce Yedek Al");
  EXPECT_FALSE(backup->isEnabled());
  EXPECT_EQ(backup->toolTip, why);
  // Picking a disabled item reports false and must not reach the guard, so the request count stays
  // at 0.
  EXPECT_FALSE(driver.pickMenuItem("Eylemler/Güncellemeden Önce Yedek Al"));
  EXPECT_EQ(guard->requests, 0);
  guard->why.reset();
  menu("Eylemler")->update();
  EXPECT_TRUE(backup->isEnabled());
  // The tooltip has to be cleared as well. An enabled item that still showed the old reason would
  // mislead the user.
  EXPECT_EQ(backup->toolTip, "");
}

TEST_F(GuestWindowControllerTest, DisposableSessionKeepMarkerAndPreUpdateSnapshot) {
  auto guard = std::make_shared<FakeUpdateGuard>();
  // The rounds differ in how HV_DISPOSABLE is given. The folder variable stays empty unless a
  // directory name is supplied, and the expectations below follow from whether it is empty.
  for (const char* dir : {static_cast<const char*>(nullptr), "", "session"}) {
    SCOPED_TRACE(dir ? dir : "(unset)");
    base::Environment env;
    std::string folder;
    if (dir) {
      folder = *dir ? scratch / dir : "";
      if (!folder.empty()) std::filesystem::create_directories(folder);
      env["HV_DISPOSABLE"] = folder;
    }
    windowHooks.updateGuard = guard;
    open(env);
    const bool disposable = !folder.empty();
    menu("Eylemler")->update();
    auto keep = item("Eylemler/Değişiklikleri Kapanışta Sakla (Deneme Modu)");
    // Keeping changes makes sense only in a disposable session, so elsewhere the item is hidden as
    // well as disabled. The backup item is the exact opposite: available only outside such a
    // session.
    EXPECT_EQ(keep->isHidden, !disposable);
    EXPECT_EQ(keep->isEnabled(), disposable);
    EXPECT_EQ(item("Eylemler/Güncellemeden Önce Yedek Al")->isEnabled(), !disposable);
    if (!disposable) {
      ASSERT_TRUE(driver.pickMenuItem("Eylemler/Güncellemeden Önce Yedek Al"));
      EXPECT_EQ(parts.controller->toast->text(), "Güncelleme öncesi yedek isteniyor…");
      continue;
    }
    // The choice is stored as the mere existence of this file in the session folder. Picking the
    // item creates it, picking it again removes it, and the item's check mark follows after the
    // next update().
    const std::string marker = folder + "/sakla";
    ASSERT_TRUE(driver.pickMenuItem("Eylemler/Değişiklikleri Kapanışta Sakla (Deneme Modu)"));
    ASSERT_TRUE(std::filesystem::exists(marker));
    // The mask keeps only the nine permission bits, and the comparison is exact: the owner may
    // read and write, and group and others get nothing.
    EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(parts.controller->toast->text(), "Kapanışta değişiklikler saklanacak");
    menu("Eylemler")->update();
    EXPECT_EQ(item("Eylemler/Değişiklikleri Kapanışta Sakla (Deneme Modu)")->state, ui::NSControlStateValue::on);
    // The second pick takes the choice back: the marker disappears and the toast announces that
    // the changes will be discarded.
    ASSERT_TRUE(driver.pickMenuItem("Eylemler/Değişiklikleri Kapanışta Sakla (Deneme Modu)"));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(parts.controller->toast->text(), "Kapanışta değişiklikler atılacak");
    // A link planted as the marker is never written through.
    const std::string victim = scratch / "victim";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the link to it is made. The link then takes the marker's path, and the pick is judged by the
    // target's content alone, not by what becomes of the link.
    std::ofstream(victim) << "özgün";
    std::filesystem::create_symlink(victim, marker);
    ASSERT_TRUE(driver.pickMenuItem("Eylemler/Değişiklikleri Kapanışta Sakla (Deneme Modu)"));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "özgün");
  }
  // One guard serves all the rounds. Each of the two rounds without a session folder picks the
  // backup item once, and the session round never does, which gives 2.
  EXPECT_EQ(guard->requests, 2);
}

TEST_F(GuestWindowControllerTest, SuspendAndRevealDiskFollowWhatTheRunnerHas) {
  const std::string disk = scratch / "disk.img";
  std::ofstream(disk) << "x";
  std::vector<std::vector<std::string>> launched;
  base::Environment env{{"HV_DISK", disk}};
  GuestWindow::Info info;
  info.name = "Ofis";
  auto& h = windowHooks;
  // The launcher is replaced by one that records the command line and reports a process id, so
  // revealing the disk starts no program on the machine that runs the tests.
  h.workspace = std::make_shared<workspace::Workspace>(nullptr, [&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return pid_t(1);
  });
  auto suspend = std::make_shared<FakeWindowSuspend>();
  h.suspend = suspend;
  open(env, false, info);
  // These references reach into the fake, so the test can switch availability and read the count
  // and the stored reply while the window is open.
  bool& available = suspend->isAvailable;
  bool& folder = suspend->hasFolder;
  const int& suspends = suspend->suspends;
  auto& reply = suspend->reply;
  menu("Eylemler")->update();
  EXPECT_FALSE(item("Eylemler/Askıya Al")->isEnabled());
  // No update() follows this change, so the pick below has to find the item enabled by itself.
  available = true;
  // The subtitle is saved so that the refusal can be checked against the exact earlier text.
  const std::string running = parts.window->subtitle();
  parts.view->setCaptured(true);
  ASSERT_TRUE(driver.pickMenuItem("Eylemler/Askıya Al"));
  EXPECT_EQ(suspends, 1);
  EXPECT_EQ(parts.window->subtitle(), "Askıya alınıyor…");
  EXPECT_FALSE(parts.view->captured());
  // Refused: the subtitle comes back and a sheet says why the VM goes on.
  ASSERT_TRUE(reply);
  answers.answerAlert("Ofis askıya alınamadı", "Tamam");
  // Calling the reply with a reason is the refusal. The alert's answer was queued just before,
  // since the sheet appears as a result of this call.
  reply("Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)");
  EXPECT_EQ(parts.window->subtitle(), running);
  ASSERT_FALSE(answers.alertsSeen().empty());
  const auto& said = answers.alertsSeen().back();
  EXPECT_EQ(said.messageText, "Ofis askıya alınamadı");
  EXPECT_EQ(said.informativeText,
            "VM çalışmaya devam ediyor.\n\nNeden: Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)");
  EXPECT_EQ(said.buttons, (Lines{"Tamam"}));
  EXPECT_TRUE(said.asSheet);
  // Without a suspend folder nothing was asked, and nothing changes.
  folder = false;
  parts.view->setCaptured(true);
  ASSERT_TRUE(driver.pickMenuItem("Eylemler/Askıya Al"));
  // The fake counts the call even when it turns it down, so the count reaches 2 while the subtitle
  // and the capture stay as they were. The window must therefore release the capture only after
  // the request was accepted.
  EXPECT_EQ(suspends, 2);
  EXPECT_EQ(parts.window->subtitle(), running);
  EXPECT_TRUE(parts.view->captured());
  ASSERT_TRUE(ui::NSApplication::shared().sendAction("revealDisk:", parts.controller, nullptr));
  // Revealing opens the folder that holds the disk, not the disk file itself, and does so with
  // exactly one command.
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"xdg-open", scratch.path()}}));
}

// The same menu item asks two different questions. With signal handling it names the machine,
// without it the question is the general one for powering off. Each answer is queued under its own
// heading, so the wrong question would not find its reply.
TEST_F(GuestWindowControllerTest, ShutdownAsksWithTheVMNameWhenSIGTERMIsHandled) {
  GuestWindow::Info info;
  info.name = "Ofis";
  windowHooks.sigtermInstalled = true;
  open({}, false, info);
  answers.answerAlert("Ofis kapatılsın mı?", "Vazgeç");
  ASSERT_TRUE(driver.pickMenuItem("Eylemler/Kapat"));
  EXPECT_EQ(answers.alertsSeen().back().buttons, (Lines{"Kapat", "Vazgeç"}));
  // A cancelled shutdown must not leave the subtitle announcing one.
  EXPECT_EQ(parts.window->subtitle(), "Çalışıyor");
  // Without it (a run whose window was made so), the power-off question, and the exit on yes.
  windowHooks.sigtermInstalled = false;
  open({}, false, info);
  answers.answerAlert("VM kapatılsın mı?", "Kapat");
  ASSERT_TRUE(driver.pickMenuItem("Eylemler/Kapat"));
  // Exactly one status is expected: the cancelled question in the first half added none, and the
  // confirmed power-off in the second added 0.
  EXPECT_EQ(exits, (std::vector<int32_t>{0}));
}

TEST_F(GuestWindowControllerTest, InSeamlessModeMinimiseAndZoomGoToTheGuestsActiveWindow) {
  auto mode = std::make_shared<FakeSeamlessWindowMode>();
  mode->isActive = true;
  // Switching this flag moves the menu commands between the guest's active window and the host
  // window without another open().
  bool& seamless = mode->isActive;
  auto active = std::make_shared<FakeActiveWindow>();
  const auto& commands = active->commands;
  windowHooks.seamless = mode;
  windowHooks.activeWindow = active;
  open();
  auto windows = menu("Pencere");
  ASSERT_TRUE(driver.pickMenuItem("Pencere/Küçült"));
  // The title holds a slash: chosen by its place.
  ASSERT_TRUE(windows->performActionForItemAtIndex(windows->indexOfItem(*windows->itemWithTitle("Büyüt/Küçült"))));
  // Both commands went to the guest in the order they were picked, and the host window was left
  // alone.
  EXPECT_EQ(commands, (Lines{"minimize", "maximize"}));
  EXPECT_FALSE(parts.window->isMiniaturized());
  seamless = false;
  ASSERT_TRUE(driver.pickMenuItem("Pencere/Küçült"));
  EXPECT_TRUE(parts.window->isMiniaturized());
  // Still two commands: once seamless mode is off, minimising acts on the host window and nothing
  // more is sent to the guest.
  EXPECT_EQ(commands.size(), 2u);
}

// The seamless item starts seamless mode, and while it runs the seamless, full-screen and
// view-mode items end it first; the help menu's introduction is seamless mode's own.
TEST_F(GuestWindowControllerTest, TheViewItemsStartAndStopSeamlessMode) {
  auto mode = std::make_shared<FakeSeamlessWindowMode>();
  auto start = std::make_shared<FakeSeamlessStart>();
  windowHooks.seamless = mode;
  windowHooks.seamlessStart = start;
  open();
  auto& app = ui::NSApplication::shared();
  ASSERT_TRUE(app.sendAction("toggleCoherence:", parts.controller, nullptr));
  EXPECT_EQ(mode->starts, 1);
  EXPECT_EQ(mode->stops, 0);
  // The fake is switched to active by hand, so each action in the loop meets a running seamless
  // mode.
  mode->isActive = true;
  for (const char* action : {"toggleCoherence:", "fullScreen:", "actualSize:"}) {
    SCOPED_TRACE(action);
    // The count is taken before each action and must rise by exactly one, so an action that stops
    // the mode twice fails too.
    const int stops = mode->stops;
    ASSERT_TRUE(app.sendAction(action, parts.controller, nullptr));
    EXPECT_EQ(mode->stops, stops + 1);
    // This covers the full-screen action as well: while seamless mode runs, it ends that mode and
    // does not enter full screen in the same step.
    EXPECT_FALSE(parts.window->styleMask() & ui::NSWindowStyle::fullScreen);
  }
  EXPECT_EQ(mode->starts, 1);
  // The last action of the loop did more than end seamless mode, since its view mode was applied
  // too. The start count above stayed at 1, so toggling a running mode did not begin another.
  EXPECT_EQ(parts.controller->mode, GuestPrefs::ViewMode::actual);
  ASSERT_TRUE(app.sendAction("showCoherenceIntro:", parts.controller, nullptr));
  EXPECT_EQ(start->intros, 1);
}

TEST_F(GuestWindowControllerTest, BringAllToFrontIsEnabledAndKeepsTheWindowsOrder) {
  open();
  // Two extra windows make the order worth checking. One stays visible behind the guest window,
  // the other is shown and ordered out again, so a command that simply ordered every window in
  // front would be caught.
  auto other = ui::NSWindow::make(CGRect(0, 0, 200, 100), ui::NSWindowStyle::titled);
  auto away = ui::NSWindow::make(CGRect(0, 0, 200, 100), ui::NSWindowStyle::titled);
  other->orderFront();
  away->orderFront();
  away->orderOut();
  parts.window->makeKeyAndOrderFront();
  auto windows = menu("Pencere");
  ASSERT_TRUE(windows);
  windows->update();
  auto bring = windows->itemWithTitle("Tümünü Öne Getir");
  ASSERT_TRUE(bring);
  EXPECT_TRUE(bring->isEnabled()) << "the application performs it";
  // The list runs from front to back, so comparing it whole after the command checks the position
  // of each window in it.
  const auto before = ui::NSWindow::orderedWindows();
  ASSERT_GE(before.size(), 2u);
  ASSERT_EQ(before.front(), parts.window);
  ASSERT_TRUE(driver.pickMenuItem("Pencere/Tümünü Öne Getir"));
  EXPECT_EQ(ui::NSWindow::orderedWindows(), before) << "each window keeps its place";
  EXPECT_FALSE(away->isVisible()) << "a window ordered out stays out";
  EXPECT_EQ(ui::NSApplication::shared().keyWindow(), parts.window);
}

TEST_F(GuestWindowControllerTest, TheApplicationMenuHidesAndShowsTheWindows) {
  GuestWindow::Info info;
  info.name = "Ofis";
  open({}, false, info);
  parts.window->makeKeyAndOrderFront();
  auto& app = ui::NSApplication::shared();
  auto appMenu = menu("Ofis");
  ASSERT_TRUE(appMenu);
  appMenu->update();
  // Two of these titles are built from the machine's name. All three must be enabled after
  // validation, since the application answers them and not the window controller.
  for (const char* title : {"Ofis Hakkında", "Ofis Uygulamasını Gizle", "Tümünü Göster"}) {
    auto i = appMenu->itemWithTitle(title);
    ASSERT_TRUE(i) << title;
    EXPECT_TRUE(i->isEnabled()) << title << ": the application performs it";
  }
  ASSERT_TRUE(driver.pickMenuItem("Ofis/Ofis Uygulamasını Gizle"));
  EXPECT_TRUE(app.isHidden());
  // The pick is made while the application is hidden, so its menu has to keep working in that
  // state. It is the way back to the windows.
  ASSERT_TRUE(driver.pickMenuItem("Ofis/Tümünü Göster"));
  EXPECT_FALSE(app.isHidden());
  EXPECT_TRUE(parts.window->isVisible());
}

TEST_F(GuestWindowControllerTest, NetworkStatusNamesTheGuestAddressAndActivity) {
  auto agent = std::make_shared<FakeWindowAgent>();
  // The address shown in the status comes from the agent, so it is set there before the window
  // opens.
  agent->ip = "192.168.64.5";
  windowHooks.agent = agent;
  open({{"HV_NET_FD", "3"}});
  answers.answerAlert("", "OK");
  ASSERT_TRUE(driver.pickMenuItem("Aygıtlar/Ağ Durumu…"));
  ASSERT_EQ(answers.alertsSeen().size(), 1u);
  const auto& text = answers.alertsSeen()[0].informativeText;
  // Only the part with the address and the activity is compared, so the rest of the status text
  // may change. The full text is printed on failure.
  EXPECT_NE(text.find("Konuk IP: 192.168.64.5\nEtkinlik: boşta"), std::string::npos) << text;
}

TEST_F(GuestWindowControllerTest, ConfigurationGoesToARunningControlCentreWithTheBundle) {
  auto bus = notify::InProcessBus::make();
  // Both ends of the notification traffic sit on a bus inside this process, so nothing reaches or
  // disturbs programs on the machine that runs the test.
  windowHooks.distributed = std::make_shared<notify::DistributedNotificationCenter>(bus->connect(getpid(), getuid()));
  std::vector<std::optional<std::string>> requests;
  // No object is given as a filter, so the observer gets the request whichever bundle it names,
  // and the recorded object is the path that was sent.
  windowHooks.distributed->addObserver("com.kelto.openConfiguration", std::nullopt, nullptr,
                                       [&](const notify::DistributedNotification& n) { requests.push_back(n.object); });
  struct Case {
    const char* name;
    std::optional<std::string> bundle;
    bool centreRuns;
    bool asksTheCentre;  // else the explaining sheet
  };
  // The request needs both a running control centre and a known bundle. Each of the last two rows
  // takes one of them away and must end in the explaining sheet.
  const Case cases[] = {
      {"centre and bundle", "/vms/Ofis.kelto", true, true},
      {"centre, no bundle", std::nullopt, true, false},
      {"bundle, no centre", "/vms/Ofis.kelto", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process table as the test gives it: other programs of this machine stay out of it.
    auto ws = std::make_shared<workspace::Workspace>(nullptr, [](const std::vector<std::string>&) { return pid_t(1); });
    // Copied into a local so that the process source below can hold it by value, independent of
    // the table row.
    const bool runs = c.centreRuns;
    ws->setRunningApplicationsSource([runs] {
      std::vector<workspace::RunningApplication> apps;
      if (runs) apps.push_back({4242, "/opt/kelto/bin/kelto-app", std::nullopt, std::nullopt, "kelto-app"});
      // An unrelated program is listed in each row, so a process table that is merely not empty
      // must not pass for a running control centre.
      apps.push_back({4243, "/usr/bin/sleep", std::nullopt, std::nullopt, "sleep"});
      return apps;
    });
    windowHooks.workspace = ws;
    GuestWindow::Info info;
    info.bundlePath = c.bundle;
    open({}, false, info);
    parts.view->setCaptured(true);
    requests.clear();
    const size_t alertsBefore = answers.alertsSeen().size();
    if (!c.asksTheCentre) answers.answerAlert("Yapılandırma Kontrol Merkezi'nde", "OK");
    ASSERT_TRUE(driver.pickMenuItem("Eylemler/Yapılandırma…"));
    driver.settle();
    // The capture is released on both ways out, since the user needs the keys and pointer to go on
    // in another window or in the sheet.
    EXPECT_FALSE(parts.view->captured());
    if (c.asksTheCentre) {
      // Exactly one request is expected, carrying the bundle path, and no sheet may come with it.
      EXPECT_EQ(requests, (std::vector<std::optional<std::string>>{*c.bundle}));
      EXPECT_EQ(answers.alertsSeen().size(), alertsBefore);
    } else {
      EXPECT_TRUE(requests.empty());
      ASSERT_EQ(answers.alertsSeen().size(), alertsBefore + 1);
      EXPECT_EQ(answers.alertsSeen().back().informativeText,
                "Bu sanal makinenin ayarlarını değiştirmek için Tavrin Kontrol Merkezi'ni açın.");
    }
    EXPECT_EQ(answers.pending(), 0u);
  }
}

TEST_F(GuestWindowControllerTest, RebootAsksAndEndsWithStatus10) {
  open();
  answers.answerAlert("Yeniden başlatılsın mı?", "Yeniden Başlat");
  ASSERT_TRUE(driver.pickMenuItem("Eylemler/Yeniden Başlat"));
  // A restart ends with status 10, while a confirmed power-off ends with 0, so the two can be told
  // apart by the exit status.
  EXPECT_EQ(exits, (std::vector<int32_t>{10}));
  EXPECT_EQ(answers.alertsSeen().at(0).buttons, (Lines{"Yeniden Başlat", "Vazgeç"}));
}

TEST_F(GuestWindowControllerTest, KeyCombinationsPressThenReleaseInReverse40MillisecondsApart) {
  open();
  // Taken before the pick, because the first key goes down at once and the other times are
  // measured from here.
  const double start = loop.now();
  ASSERT_TRUE(driver.pickMenuItem("Eylemler/Ctrl+Alt+Del Gönder"));
  // Half a second is ample: six events 40 ms apart end 200 ms after the first.
  loop.advance(0.5);
  // The codes go down in the order 29, 56, 111 and come up as 111, 56, 29, so the modifiers are
  // held for as long as the last key is down.
  EXPECT_EQ(log->of("kbd"),
            (Lines{"key 29 down", "key 56 down", "key 111 down", "key 111 up", "key 56 up", "key 29 up"}));
  EXPECT_TRUE(log->of("usb").empty());
  // Event k is due at start + 0.040 × k, so the last, with k = 5, comes at 0.200 s. The log must
  // hold nothing older, since times is indexed from its beginning.
  for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(log->times[k] - start, 0.040 * double(k), 1e-6) << k;
  // No key may be left marked as held, or the guest and the view would disagree about what is
  // pressed.
  EXPECT_TRUE(parts.view->held.isEmpty());

  log->clear();
  ASSERT_TRUE(driver.pickMenuItem("Aygıtlar/Klavye Kısayolu Gönder/Win+L (Kilitle)"));
  loop.advance(0.5);
  EXPECT_EQ(log->of("kbd"), (Lines{"key 125 down", "key 38 down", "key 38 up", "key 125 up"}));
  log->clear();
  // An empty combination is allowed and must send nothing at all.
  parts.controller->sendCombo({});
  loop.advance(0.5);
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(GuestWindowControllerTest, FitShrinksTheWindowToTheScreenAndCentresIt) {
  // The screen is set before the window opens and is smaller than the 1920 by 1200 frame delivered
  // below, so the window cannot take the picture at full size.
  ui::NSScreen::setScreensForTesting({testScreen(1280, 800)});
  open();
  deliver(frame(1920, 1200, 0, 0, 0), 1920, 1200);
  loop.runUntilIdle();
  const CGRect f = parts.window->frame();
  const CGRect visible = testScreen(1280, 800).visibleFrame;
  // Compared with the visible frame, which leaves out the space the system keeps for itself. The
  // half point allows for rounding.
  EXPECT_LE(f.height(), visible.height() + 0.5);
  EXPECT_LE(f.width(), visible.width() + 0.5);
  EXPECT_NEAR(f.midX(), visible.midX(), 1.0);
  // The picture keeps its aspect inside the view.
  EXPECT_NEAR(parts.view->fit.rect.width() / parts.view->fit.rect.height(), 1920.0 / 1200.0, 0.01);
}

TEST_F(GuestWindowControllerTest, ActualSizeKeepsTheTopEdgeAndIsRemembered) {
  open();
  deliver(frame(640, 480, 0, 0, 0), 640, 480);
  loop.runUntilIdle();
  // Window coordinates grow upwards, so the top edge is maxY. When the height changes, the origin
  // has to move for the top to stay where it is.
  const double top = parts.window->frame().maxY();
  ASSERT_TRUE(driver.pickMenuItem("Görünüm/Gerçek Boyut (Retina 1:1)"));
  EXPECT_EQ(parts.controller->mode, ViewMode::actual);
  EXPECT_NEAR(parts.window->frame().maxY(), top, 0.5);
  EXPECT_NEAR(parts.view->frame().width(), 640, 0.5);
  EXPECT_NEAR(parts.view->frame().height(), 480, 0.5);
  // The mode is read back from the preferences under the controller's own key, which shows that
  // the choice was stored and not only applied.
  EXPECT_EQ(GuestPrefs::viewMode(parts.controller->settingsKey()), ViewMode::actual);
}

TEST_F(GuestWindowControllerTest, StartViewAndSavedMode) {
  struct Case {
    std::optional<std::string> startView;
    std::optional<ViewMode> saved;
    ViewMode expected;
    bool rememberedSeamless = false;
  };
  // A start view of window overrides only a saved full screen, which becomes fit, and leaves a
  // saved actual alone. An unknown value counts for nothing and the saved mode stands. With
  // seamless mode remembered, last or no start view opens as fit despite a saved full screen;
  // without it, last restores full screen.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ViewMode::fit},
      {std::nullopt, ViewMode::actual, ViewMode::actual},
      {"fullScreen", ViewMode::actual, ViewMode::full},
      {"window", ViewMode::full, ViewMode::fit},
      {"window", ViewMode::actual, ViewMode::actual},
      {"other", ViewMode::full, ViewMode::full},
      // The window opens for seamless mode: never full screen.
      {"coherence", ViewMode::full, ViewMode::fit},
      {"last", ViewMode::full, ViewMode::fit, true},
      {std::nullopt, ViewMode::full, ViewMode::fit, true},
      {"last", ViewMode::full, ViewMode::full, false},
  };
  for (const auto& c : cases) {
    // Each row gets an empty store. A mode saved by the row before would otherwise decide rows
    // that save none.
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    base::Environment env{{"HV_NAME", "VM1"}};
    if (c.startView) env["HV_START_VIEW"] = *c.startView;
    // Written under VM1, the same name that HV_NAME gives the window, so that the window finds it.
    if (c.saved) GuestPrefs::setViewMode(*c.saved, "VM1");
    GuestPrefs::setRememberedCoherence(c.rememberedSeamless, "VM1");
    open(env);
    EXPECT_EQ(parts.controller->mode, c.expected) << c.startView.value_or("-");
    EXPECT_EQ(parts.controller->isFullScreen(), c.expected == ViewMode::full) << c.startView.value_or("-");
    // Rows that expect full screen leave the window in it, so it is left and settled before the
    // next one opens.
    parts.controller->setFullScreen(false);
    driver.settle();
  }
}

TEST_F(GuestWindowControllerTest, PreferencesReadBooleansOnlyAndModesExactly) {
  auto defaults = UserDefaults::standard();
  EXPECT_TRUE(GuestPrefs::toolbarShown());
  // The stored text "no" is not converted to false. The value counts as absent and the default,
  // shown, applies; only a real Boolean turns the toolbar off.
  defaults->set("no", "pivla.toolbarShown");
  EXPECT_TRUE(GuestPrefs::toolbarShown());  // not a Boolean: on
  defaults->set(false, "pivla.toolbarShown");
  EXPECT_FALSE(GuestPrefs::toolbarShown());
  // Mode names are compared with their exact case, so "Fit" is no mode and the result is empty.
  defaults->set("Fit", "pivla.viewMode.VM1");
  EXPECT_EQ(GuestPrefs::viewMode("VM1"), std::nullopt);
  // A key made from a disk path, as used for a machine without a name, also finds the mode stored
  // under the general guest name. The named VM2 does not, so one machine's setting never passes to
  // another by accident.
  defaults->set("actual", "pivla.viewMode.DAVoz Guest");
  EXPECT_EQ(GuestPrefs::viewMode("disk:/vm/disk.img"), ViewMode::actual);
  EXPECT_EQ(GuestPrefs::viewMode("VM2"), std::nullopt);
}

TEST_F(GuestWindowControllerTest, ToggleMacShortcutsReleasesAndSwitchesTheRemapper) {
  open();
  // The test needs the translation to be on at the start, since one pick must turn off both the
  // stored preference and the remapper already working in the view.
  ASSERT_TRUE(parts.view->remapper.enabled);
  ASSERT_TRUE(driver.pickMenuItem("Aygıtlar/Mac kısayollarını Windows'a çevir"));
  EXPECT_FALSE(GuestPrefs::macShortcuts());
  EXPECT_FALSE(parts.view->remapper.enabled);
}

TEST_F(GuestWindowControllerTest, APendingSeamlessStartKeepsTheWindowFromEverShowing) {
  struct Case {
    bool pending;
    bool noActivate;
  };
  // All four combinations are run, because a pending start must win over activation, while without
  // one the activation setting alone decides whether the window becomes key.
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.pending ? "pending" : "not pending") + (c.noActivate ? ", no activation" : ""));
    // Windows of earlier rounds are ordered out first, so that none of them holds key status when
    // the new one opens.
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    std::vector<std::string> events;
    // Empty until the controller exists. The observers drop any notification that arrives before
    // then or that belongs to another window.
    const void* current = nullptr;
    std::vector<notify::ObserverToken> tokens;
    for (const char* name : {ui::NSWindowDidBecomeKeyNotification, ui::NSWindowDidBecomeMainNotification,
                             ui::NSWindowDidChangeOcclusionStateNotification}) {
      tokens.push_back(notify::NotificationCenter::defaultCenter().addObserver(
          name, nullptr, nullptr, [&events, &current](const notify::Notification& n) {
            if (current && n.object == current) events.push_back(n.name);
          }));
    }
    // Starts as true so that the check below also fails if the installer is never called.
    bool visibleAtInstall = true;
    auto start = std::make_shared<FakeSeamlessStart>();
    start->onInstall = [&](const std::shared_ptr<GuestWindowController>& controller) {
      visibleAtInstall = controller->win->isVisible();
      current = controller->win.get();
      events.push_back("seamless start");
    };
    start->isPending = c.pending;
    windowHooks.seamlessStart = start;
    // One fake fills both hooks: it is asked whether a start is pending and is also given the
    // controller to install itself on.
    windowHooks.seamlessStartInstaller = start;
    open(c.noActivate ? base::Environment{{"HV_NO_ACTIVATE", "1"}} : base::Environment{});
    loop.runUntilIdle();
    // The observers refer to locals of this round, so they have to be removed before the round
    // ends.
    for (auto t : tokens) notify::NotificationCenter::defaultCenter().removeObserver(t);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "seamless start") << "the start is made before the window is ordered";
    EXPECT_FALSE(visibleAtInstall);
    if (c.pending) {
      // The list holds the installation and nothing else, so the window never became key or main
      // and never changed its occlusion, not even for a moment.
      EXPECT_EQ(events, std::vector<std::string>{"seamless start"});
      EXPECT_FALSE(parts.window->isVisible());
    } else {
      EXPECT_TRUE(parts.window->isVisible());
      // With HV_NO_ACTIVATE the window is still shown, but it must not take key status.
      EXPECT_EQ(parts.window->isKeyWindow(), !c.noActivate);
    }
  }
}

TEST_F(GuestWindowControllerTest, ScreenshotNamesAreSafeAndNeverOverwrite) {
  // Both the plain name and the one numbered 2 are taken, so the search has to go past its first
  // numbered try.
  std::set<std::string> taken{"/d/A-B- Ekran Görüntüsü 2026-01-02 03.04.05.png",
                              "/d/A-B- Ekran Görüntüsü 2026-01-02 03.04.05 (2).png"};
  auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
  // The slash and the colon in the name each turn into a dash, so "A/B:" gives "A-B-" and cannot
  // add a folder level. The plain name is taken, then (2), so the result is (3). With nothing in
  // the way, as for X, no number is added.
  EXPECT_EQ(GuestWindowController::screenshotPath("/d", "A/B:", "2026-01-02 03.04.05", exists),
            "/d/A-B- Ekran Görüntüsü 2026-01-02 03.04.05 (3).png");
  EXPECT_EQ(GuestWindowController::screenshotPath("/d", "X", "2026-01-02 03.04.05", exists),
            "/d/X Ekran Görüntüsü 2026-01-02 03.04.05.png");
}

TEST(GuestWindowScreenshots, GoToTheDesktopFolderTheUserConfigured) {
  base::testing::ScratchDir dir("window-desktop");
  // The destructor restores both variables on any way out of the test. One that was not set before
  // is removed again, not set to an empty text.
  struct Restore {
    std::optional<std::string> home, config;
    ~Restore() {
      home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
      config ? setenv("XDG_CONFIG_HOME", config->c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    }
  } restore;
  if (const char* h = getenv("HOME")) restore.home = h;
  if (const char* c = getenv("XDG_CONFIG_HOME")) restore.config = c;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home + "/.config");
  setenv("HOME", home.c_str(), 1);
  // Without this, a configuration folder set on the test machine would be read instead of the
  // .config folder under the temporary home.
  unsetenv("XDG_CONFIG_HOME");
  // With no user-dirs file yet, the folder falls back to Desktop under the home directory.
  EXPECT_EQ(GuestWindowController::screenshotFolder(), home + "/Desktop");
  // The value contains $HOME literally, so the reader has to expand it. The temporary stream
  // closes at the end of the statement, which puts the line on disk before the next call reads it.
  std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n";
  EXPECT_EQ(GuestWindowController::screenshotFolder(), home + "/Masaüstü");
}

TEST_F(GuestWindowControllerTest, ScreenshotOfTheViewIsTheGuestFrame) {
  base::testing::ScratchDir dir("window-shot");
  open({}, true);
  // Before the first frame there is nothing to write, and the call reports that with false.
  EXPECT_FALSE(parts.controller->writeScreenshot(dir / "none.png"));
  deliver(frame(30, 20, 5, 6, 7), 30, 20);
  loop.runUntilIdle();
  const std::string path = dir / "shot.png";
  ASSERT_TRUE(parts.controller->writeScreenshot(path));
  auto source = graphics::CGImageSource::createWithURL(path);
  ASSERT_TRUE(source);
  auto image = source->createImageAtIndex(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 30);
  EXPECT_EQ(image->height(), 20);
  // The last pixel of the 30 by 20 picture. Reading the far corner would show a frame that was cut
  // short or only partly written.
  auto p = image->pixel(29, 19);
  EXPECT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), (std::array<uint8_t, 3>{5, 6, 7}));
}

// A hidden or minimised window holds the guest's newest frame back instead of drawing it; a
// picture taken then is that frame, on either road, not the one last drawn.
TEST_F(GuestWindowControllerTest, ScreenshotOfAHiddenWindowIsTheFrameHeldBack) {
  // Frames can reach the view in two ways, chosen by the second argument of open(), and the frame
  // held back has to be found in both.
  for (const bool surfaces : {false, true}) {
    SCOPED_TRACE(surfaces ? "surface road" : "image road");
    open({}, surfaces);
    deliver(frame(30, 20, 5, 6, 7), 30, 20);
    loop.runUntilIdle();
    parts.view->setPresentationSuspended(true);
    deliver(frame(30, 20, 50, 60, 70), 30, 20);
    loop.runUntilIdle();
    // Confirms that the second frame really was held back. Without this, the test would also pass
    // if the view had simply drawn it.
    ASSERT_TRUE(parts.view->gate.hasStash());
    auto held = parts.controller->screenshot();
    ASSERT_TRUE(held);
    auto p = held->pixel(29, 19);
    EXPECT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), (std::array<uint8_t, 3>{50, 60, 70}));
    // Shown again, the window draws that same frame.
    parts.view->setPresentationSuspended(false);
    auto shownNow = parts.controller->screenshot();
    ASSERT_TRUE(shownNow);
    // The colour of the second frame must survive the change back; 5, 6, 7 here would mean that
    // the held frame was lost.
    p = shownNow->pixel(0, 0);
    EXPECT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), (std::array<uint8_t, 3>{50, 60, 70}));
    // The next road gets a window of its own.
    frameSink->stop();
    parts.window->orderOut();
  }
}

TEST_F(GuestWindowControllerTest, TheScreenshotCommandSoundsAndTellsHowItWent) {
  // No picture yet: the beep, no file, no toast. The Desktop cannot be made: the failure toast,
  // no sound. The Desktop missing: made, and the picture saved with "Tink".
  base::testing::ScratchDir home("window-shot-home");
  const char* oldHome = std::getenv("HOME");
  // Copied right away, since the setenv that follows may invalidate the pointer returned by
  // getenv.
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ui::NSSound::clearPlayed();
  open({}, true);
  ui::NSApplication::shared().sendAction("takeScreenshot:", parts.controller, nullptr);
  loop.runUntilIdle();
  EXPECT_EQ(ui::NSSound::played(), (std::vector<std::string>{"beep"}));
  EXPECT_FALSE(parts.controller->toast->isShown());

  deliver(frame(30, 20, 5, 6, 7), 30, 20);
  loop.runUntilIdle();
  // A plain file takes the folder's name, so creating the Desktop folder fails and the save cannot
  // go ahead.
  std::ofstream(home / "Desktop") << "a file where the folder should be";
  ui::NSApplication::shared().sendAction("takeScreenshot:", parts.controller, nullptr);
  loop.runUntilIdle();
  // The list still holds only the beep from the first try: a failed save is told by the toast and
  // adds no sound.
  EXPECT_EQ(ui::NSSound::played(), (std::vector<std::string>{"beep"})) << "no Desktop folder: nothing saved";
  EXPECT_EQ(parts.controller->toast->text(), "Ekran görüntüsü kaydedilemedi");
  EXPECT_EQ(parts.controller->toast->symbol(), "exclamationmark.triangle");

  std::filesystem::remove(home / "Desktop");
  ui::NSApplication::shared().sendAction("takeScreenshot:", parts.controller, nullptr);
  loop.runUntilIdle();
  EXPECT_EQ(ui::NSSound::played(), (std::vector<std::string>{"beep", "Tink"}));
  EXPECT_EQ(parts.controller->toast->text(), "Ekran görüntüsü Masaüstü'ne kaydedildi");
  EXPECT_EQ(parts.controller->toast->symbol(), "camera");
  // Three commands were sent, but only the last could save, so exactly one picture must lie in the
  // folder.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(home / "Desktop")) files += e.path().extension() == ".png";
  EXPECT_EQ(files, 1u);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace pivla::windowtest

namespace pivla::windowtest {
namespace {

// Adds nothing to the base fixture. It gives the toast tests a suite name of their own.
class CaptureToastTest : public WindowTest {};

TEST_F(CaptureToastTest, CaptureShowsHowToReleaseForTwoAndAHalfSeconds) {
  open();
  auto toast = parts.controller->toast;
  ASSERT_TRUE(toast);
  EXPECT_FALSE(toast->isShown());
  // The capture starts from a real click on the guest view, so the whole way from the pointer to
  // the toast is tested.
  driver.click(*parts.view, {50, 50});
  ASSERT_TRUE(parts.view->captured());
  EXPECT_TRUE(toast->isShown());
  EXPECT_EQ(toast->accessibilityLabel(), "Bırakmak için ⌃ ⌥");
  EXPECT_EQ(toast->material(), ui::NSVisualEffectMaterial::hudWindow);
  EXPECT_EQ(toast->blendingMode(), ui::NSVisualEffectBlendingMode::withinWindow);
  EXPECT_EQ(toast->state(), ui::NSVisualEffectState::active);
  // It lies over the top of the guest view and lets clicks through.
  EXPECT_EQ(toast->superview(), parts.view);
  EXPECT_EQ(toast->frame().minY(), 14);
  // The hit test at the toast's own centre returns the guest view, so a click there still goes to
  // the guest.
  EXPECT_EQ(parts.view->hitTest(CGPoint{toast->frame().midX(), toast->frame().midY()}), parts.view);
  // It fades in eased out over 0.2 s: more than half drawn halfway.
  loop.advance(0.101);
  // After 0.101 s of the 0.2 s fade, an ease-out curve has passed about 0.68 and not 0.5. The
  // tolerance takes up the extra millisecond.
  EXPECT_NEAR(toast->presentationAlpha(), 0.6846, 0.04);
  // Brings the clock to 0.101 + 2.299 = 2.4 s, just short of the 2.5 s at which the hiding begins.
  loop.advance(2.299);
  EXPECT_TRUE(toast->isShown());
  // It fades out eased in and out over 0.35 s: a quarter of the way only an eighth is gone.
  loop.advance(0.1875);
  // The clock is at 2.5875 s, 0.0875 s into the fade, which is a quarter of 0.35 s. isShown()
  // turns false as soon as the fade begins, although the toast is still mostly opaque.
  EXPECT_FALSE(toast->isShown());
  EXPECT_NEAR(toast->presentationAlpha(), 1 - 0.1292, 0.04);
}

// The toast keeps its place at the top centre while the window is resized under it.
TEST_F(CaptureToastTest, TheToastStaysAtTheTopCentreThroughAResize) {
  open();
  auto toast = parts.controller->toast;
  // The last argument makes the toast permanent, so no timer can hide it while the window is being
  // resized.
  toast->show("kalıcı", "camera", {}, 0, true);
  auto win = parts.controller->win;
  // The window grows once and shrinks once, so a toast that follows in one direction only is
  // caught.
  for (double grow : {320.0, -200.0}) {
    SCOPED_TRACE(grow);
    const CGRect f = win->frame();
    win->setFrame(CGRect(f.minX(), f.minY(), f.width() + grow, f.height() + grow / 2));
    loop.runUntilIdle();
    ASSERT_NE(parts.view->bounds().size, f.size) << "the guest view did not resize";
    EXPECT_DOUBLE_EQ(toast->frame().midX(), parts.view->bounds().midX());
    EXPECT_EQ(toast->frame().minY(), 14);
  }
}

TEST_F(CaptureToastTest, ReleasingHidesAtOnceAndAnOldTimerSparesANewerToast) {
  open();
  auto toast = parts.controller->toast;
  parts.view->setCaptured(true);
  // Nothing advances the clock between the release and the check, so the toast has to count as
  // hidden at once, without waiting for its 2.5 s.
  parts.view->setCaptured(false);
  EXPECT_FALSE(toast->isShown());
  // The first toast is due to go at 2.0 s. The second is shown at 1.5 s and due at 3.5 s. At 2.5 s
  // it must still be there, and at 3.6 s it is gone.
  toast->show("bir", "camera", {}, 2, false);
  loop.advance(1.5);
  toast->show("iki", "camera", {}, 2, false);
  loop.advance(1.0);  // the first show's hide is due now, but a newer show came
  EXPECT_TRUE(toast->isShown());
  EXPECT_EQ(toast->text(), "iki");
  loop.advance(1.1);
  EXPECT_FALSE(toast->isShown());
  // The toast is permanent, so its duration of 0.5 s has no effect and it is still shown after 5
  // s.
  toast->show("kalıcı", "camera", {}, 0.5, true);
  loop.advance(5);
  EXPECT_TRUE(toast->isShown());
}

TEST_F(CaptureToastTest, TheToastShowsItsSymbolAndOneCapPerKeyAndHidesAnEmptyRow) {
  open();
  auto toast = parts.controller->toast;
  toast->show("Bırakmak için", "cursorarrow.rays", {"⌃", "⌥"}, 2.5, false);
  ASSERT_TRUE(toast->icon->image()) << "a known symbol is shown";
  ASSERT_FALSE(toast->keyRow->isHidden());
  std::vector<std::string> caps;
  for (auto& v : toast->keyRow->arrangedSubviews()) {
    auto cap = std::dynamic_pointer_cast<KeycapView>(v);
    ASSERT_TRUE(cap);
    caps.push_back(cap->text());
    EXPECT_EQ(cap->frame().height(), 20);
    // A cap may grow with its text but is at least 22 wide, so a single narrow sign still looks
    // like a key.
    EXPECT_GE(cap->frame().width(), 22);
    EXPECT_EQ(cap->layer()->cornerRadius, 5);
  }
  EXPECT_EQ(caps, (std::vector<std::string>{"⌃", "⌥"}));
  EXPECT_EQ(toast->layer()->cornerRadius, toast->frame().height() / 2) << "a capsule";
  // Kept for the end of the test, where the same content must give the same width again. Caps left
  // over from an earlier show would make it wider.
  const double withKeys = toast->frame().width();
  toast->show("Ekran görüntüsü kaydedilemedi", "no.such.symbol", {}, 3, false);
  EXPECT_FALSE(toast->icon->image()) << "an unknown symbol leaves the icon empty";
  EXPECT_TRUE(toast->keyRow->isHidden());
  EXPECT_TRUE(toast->keyRow->arrangedSubviews().empty());
  toast->show("Bırakmak için", "cursorarrow.rays", {"⌃", "⌥"}, 2.5, false);
  EXPECT_FALSE(toast->keyRow->isHidden()) << "the next show with keys shows the row again";
  EXPECT_EQ(toast->frame().width(), withKeys);
}

TEST_F(CaptureToastTest, AScreenReaderReadsTheToastAndTheKeyCapsTakeTheSystemColours) {
  open();
  auto toast = parts.controller->toast;
  EXPECT_EQ(toast->accessibilityRole(), ui::NSAccessibilityRole::staticText);
  toast->show("Bırakmak için", "cursorarrow.rays", {"⌃"}, 2.5, true);
  for (auto appearance : {ui::NSAppearanceName::darkAqua, ui::NSAppearanceName::aqua}) {
    SCOPED_TRACE(appearance == ui::NSAppearanceName::darkAqua ? "dark" : "light");
    ui::setEffectiveAppearanceDark(appearance == ui::NSAppearanceName::darkAqua);
    loop.runUntilIdle();
    // The cap is fetched again in each round, so the test holds even if the change of appearance
    // rebuilds the row.
    auto cap = std::dynamic_pointer_cast<KeycapView>(toast->keyRow->arrangedSubviews().at(0));
    ASSERT_TRUE(cap);
    // A layer keeps a fixed colour and does not follow the appearance by itself. The cap therefore
    // has to set both colours again after each change, and they are compared with the system
    // colours resolved for that appearance.
    EXPECT_EQ(cap->layer()->backgroundColor, ui::systemColor(graphics::SystemColor::quaternaryLabel, appearance));
    EXPECT_EQ(cap->layer()->borderColor, ui::systemColor(graphics::SystemColor::separator, appearance));
  }
}

TEST_F(CaptureToastTest, TheBorderFollowsTheAppearance) {
  open();
  auto toast = parts.controller->toast;
  toast->show("Bırakmak için", "cursorarrow.rays", {"⌃"}, 2.5, true);
  ui::setEffectiveAppearanceDark(true);
  loop.runUntilIdle();
  // Against a dark background the border is white at 14 percent; in the light appearance below it
  // is black at 10 percent.
  EXPECT_EQ(toast->layer()->borderColor, (ui::NSColor{1, 1, 1, 0.14}));
  auto readable = [&] {
    // The label's text against the capsule's material: far apart in lightness.
    // A missing material counts as mid grey, which nothing stands out from.
    auto m = toast->layer()->backgroundColor.value_or(ui::NSColor{0.5, 0.5, 0.5, 1});
    auto t = toast->label->textColor();
    // Lightness is taken as the mean of the three channels, and the two must differ by more than
    // 0.5. Against the grey fallback of 0.5, white text gives exactly 0.5 and fails, as any other
    // colour does, so a missing material cannot pass.
    return std::abs((m.red + m.green + m.blue) / 3 - (t.red + t.green + t.blue) / 3) > 0.5;
  };
  EXPECT_TRUE(readable());
  ui::setEffectiveAppearanceDark(false);
  loop.runUntilIdle();
  EXPECT_EQ(toast->layer()->borderColor, (ui::NSColor{0, 0, 0, 0.10}));
  EXPECT_TRUE(readable());
  EXPECT_EQ(toast->layer()->borderWidth, 0.5);
}

}  // namespace
}  // namespace pivla::windowtest
