// The application as a whole, offscreen: the launch sequence, the main, Dock and status menus,
// quitting, autostart, the shim bridge and the runners' notifications.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/library/SuspendState.h"
#include "networking/SendKeys.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/AppDelegate.h"
#include "tavrin/Labels.h"
#include "tavrin/WindowWiring.h"
#include "tavrin/settings/ConfigWindowController.h"
#include "tavrin/assistant/NewVMAssistant.h"
#include "tavrin/snapshots/SnapshotManager.h"
#include "tavrin/WinAppShimBridge.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace tavrin;
using tavtest::TavrinTest;
using kelto::RunnerProcessState;
namespace fs = std::filesystem;

// Fixture that drives a complete AppDelegate on the test loop. launch() builds it from injected
// services, preferences, bus and environment, and the destructor undoes what it left in
// NSApplication and NSStatusBar. Both are shared by the whole process, so a delegate, main menu or
// status item left there would be visible to the next test.
class AppDelegateTest : public TavrinTest {
 protected:
  // The order matters: stop the runners, wait until their ends have arrived, then detach the
  // application. This body runs before the members and the base class are destroyed, so delegate_
  // and loop_ are both still usable while the ends are delivered.
  ~AppDelegateTest() override {
    // Some tests never call launch() and others reset delegate_ themselves, so both pointers may
    // be null here.
    if (delegate_ && delegate_->control())
      for (auto& [path, r] : delegate_->control()->runners()) r->forceStop();
    // Until every killed runner's end has been delivered (a runner shutting down is not
    // "active" but its process may still be reaped later, on a busy machine after the test).
    loop_.runUntil(
        [&] {
          // Without a delegate or a control center there are no runners to wait for, and the loop
          // may stop at once.
          if (!delegate_ || !delegate_->control()) return true;
          for (auto& [path, r] : delegate_->control()->runners()) {
            auto k = r->state().kind;
            // Any of these four kinds means that a process may still be there. One runner in such
            // a state is enough to keep the loop going, because its end would otherwise arrive
            // after the objects it reports to are gone.
            if (k == RunnerProcessState::running || k == RunnerProcessState::paused || k == RunnerProcessState::restarting ||
                k == RunnerProcessState::shuttingDown)
              return false;
          }
          return true;
        },
        10);
    // Cleared after the wait and not before, so that the application still has its delegate while
    // the last runner states come in.
    ui::NSApplication::shared().setDelegate(nullptr);
    ui::NSApplication::shared().setMainMenu(nullptr);
    for (auto& item : ui::NSStatusBar::systemStatusBar().items()) ui::NSStatusBar::systemStatusBar().removeStatusItem(item);
  }

  std::string sleeper() {
    std::string path = dir_ / "pivla";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the script before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Performs by hand what the application does at start: build the delegate, attach it, report
  // that launching has finished, then settle the loop. Tests must set prefs_, temporaryFolder_ and
  // helperQueryError_ and add their VMs before calling it, because the options are put together
  // here. A second call replaces delegate_, so a test that launches in a loop has to take the
  // previous one down first.
  std::shared_ptr<AppDelegate> launch(std::map<std::string, std::string> env = {},
                                      std::vector<std::string> args = {"Tavrin"}) {
    // A store root given by the test wins; otherwise the application would not look at the library
    // that addVM() fills.
    if (!env.count("KELTO_STORE_ROOT")) env["KELTO_STORE_ROOT"] = libRoot_;
    AppDelegate::Options options;
    options.arguments = std::move(args);
    options.environment = std::move(env);
    options.temporaryFolder = temporaryFolder_.empty() ? dir_.path() : temporaryFolder_;
    options.pid = 4242;
    options.services = services();
    // Must follow the assignment of services, which would overwrite it. This is the environment of
    // the runner resources, separate from options.environment above, and it makes a started VM run
    // the sleeping script.
    options.services.resources.environment["KELTO_PIVLA"] = sleeper();
    options.notifications = &center_;
    options.prefs = prefs_;
    delegate_ = AppDelegate::make(options);
    // Attached before the launch call, so code that asks the shared application for its delegate
    // during launch finds this one.
    ui::NSApplication::shared().setDelegate(delegate_);
    delegate_->applicationDidFinishLaunching();
    // Launching leaves work queued on the loop; the tests expect to see the state after that work
    // has run.
    settle();
    return delegate_;
  }

  // Separators are written as "-", so an expected list checks their positions together with the
  // titles.
  std::vector<std::string> titles(const std::shared_ptr<ui::NSMenu>& menu) {
    std::vector<std::string> out;
    for (auto& i : menu->items()) out.push_back(i->isSeparatorItem() ? "-" : i->title);
    return out;
  }

  std::shared_ptr<AppDelegate> delegate_;
  std::string temporaryFolder_;  // where the demonstration library goes; empty: dir_

  // The cards decode their previews on a queue of their own; their results come back through
  // the main queue, which must still be there for them.
  void finishPreviewDecodes() {
    // The decoding runs on another thread, which the test clock cannot advance, so real time has
    // to pass. Thirty rounds of 10 ms give it at least 300 ms, and settling in each round delivers
    // the results that have come back so far.
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      settle();
    }
  }
};

TEST_F(AppDelegateTest, MainMenuAfterLaunchHasTheViewMenuAfterEdit) {
  addVM("Bir");
  auto d = launch();
  auto main = ui::NSApplication::shared().mainMenu();
  EXPECT_EQ(titles(main), (std::vector<std::string>{"Tavrin", "Dosya", "Düzen", "Görünüm", "Sanal Makine", "Pencere"}));
  // Launching has already installed the View menu. A second call must find it and add nothing, so
  // the count stays at the six titles listed above.
  d->installViewMenu();
  EXPECT_EQ(main->numberOfItems(), 6);
  auto vm = main->itemWithTitle("Sanal Makine")->submenu();
  EXPECT_EQ(vm->numberOfItems(), 19);
  auto pause = vm->itemWithTitle("Duraklat");
  EXPECT_EQ(pause->keyEquivalent, "p");
  EXPECT_EQ(pause->keyEquivalentModifierMask, ui::NSEventModifierFlag::command | ui::NSEventModifierFlag::option);
  EXPECT_EQ(vm->itemWithTitle("Finder'da Göster")->keyEquivalentModifierMask,
            ui::NSEventModifierFlag::command | ui::NSEventModifierFlag::shift);
  // Every VM item is aimed at the control center; the others use the responder chain.
  EXPECT_EQ(vm->itemWithTitle("Başlat")->target.lock().get(), static_cast<ui::NSObject*>(d->control().get()));
  // The target is a weak pointer. An expired one stands for no target at all, which sends the
  // action along the responder chain.
  EXPECT_TRUE(main->itemWithTitle("Dosya")->submenu()->itemWithTitle("Listeyi Yenile")->target.expired());
  // Validation through the control center gives the stopped titles and enablement.
  vm->update();
  // The only VM in the library is stopped, so it can be started but not stopped, and its tools
  // item is available without a running guest.
  EXPECT_TRUE(vm->itemWithTitle("Başlat")->isEnabled());
  EXPECT_FALSE(vm->itemWithTitle("Durdur")->isEnabled());
  EXPECT_TRUE(vm->itemWithTitle("Tavrin Araçlarını Kur / Güncelle")->isEnabled());
}

TEST_F(AppDelegateTest, LaunchShowsTheWindowAndTheStatusItem) {
  addVM("Bir");
  // The icon belongs to the process-wide application object. Clearing it first keeps an icon set
  // by an earlier test from hiding a launch that sets none.
  ui::NSApplication::shared().setApplicationIconImage(nullptr);
  auto d = launch();
  EXPECT_TRUE(d->control()->window()->isVisible());
  // The drawn icon is the application's: the Dock and the windows show it.
  ASSERT_TRUE(d->applicationIconImage());
  EXPECT_EQ(ui::NSApplication::shared().applicationIconImage(), d->applicationIconImage());
  ASSERT_TRUE(d->statusMenu());
  EXPECT_EQ(d->statusMenu()->item()->toolTip(), "Tavrin — sanal makineler");
  EXPECT_TRUE(d->statusMenu()->item()->image()->isTemplate);
  // The offscreen platform has no tray: the item shows nowhere, so it keeps nothing running.
  EXPECT_FALSE(d->statusMenu()->item()->isInTray());
  EXPECT_FALSE(d->statusItemShown());
  // This follows from the line above: with no status item on show, closing the last window would
  // leave nothing to reach the application by, so it ends.
  EXPECT_TRUE(d->applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(AppDelegateTest, WithoutTheStatusItemTheWindowShowsEvenWhenNotAsked) {
  addVM("Bir");
  prefs_->setShowMenuBarIcon(false);
  // Both preferences are off, which taken literally would leave a running application with neither
  // window nor icon. The missing icon overrides the wish to start without the window.
  prefs_->setShowControlCenterAtLaunch(false);
  auto d = launch();
  EXPECT_FALSE(d->statusMenu());
  EXPECT_TRUE(d->control()->window()->isVisible());
}

TEST_F(AppDelegateTest, StartRequestOnTheCommandLineStartsTheVMWithItsView) {
  auto vm = addVM("Kısayol");
  // The path takes a detour and ends in a slash: ".../Kısayol.vm/../Kısayol.vm/" names the same
  // folder as ".../Kısayol.vm". The runner is then looked up under the plain vm.url, so this
  // passes only if the request is matched to the library's own spelling.
  auto d = launch({}, {"Tavrin", "--view", "coherence", "--start-vm", vm.url + "/../Kısayol.vm/"});
  auto runner = d->control()->runner(vm.url);
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->state().kind, RunnerProcessState::running);
  // A launch that names a VM goes straight to that VM and leaves the control center hidden.
  EXPECT_FALSE(d->control()->window()->isVisible());
}

TEST_F(AppDelegateTest, ALaterStartBringsTheWindowBackOrStartsTheVMItNames) {
  auto vm = addVM("Sonra");
  auto d = launch();
  // Out of sight (a close would end the application here, which has no tray).
  d->control()->window()->orderOut();
  ASSERT_FALSE(d->control()->window()->isVisible());
  // The first argument is the program name, so this start asks for nothing in particular and
  // brings the window back.
  d->handleLaterStart({"kelto-app"});
  EXPECT_TRUE(d->control()->window()->isVisible());
  d->control()->window()->orderOut();
  // With a VM named, the same call starts it and leaves the window hidden, just as the command
  // line does at launch.
  d->handleLaterStart({"kelto-app", "--view", "coherence", "--start-vm", vm.url});
  auto runner = d->control()->runner(vm.url);
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->state().kind, RunnerProcessState::running);
  EXPECT_FALSE(d->control()->window()->isVisible());
}

TEST_F(AppDelegateTest, AutostartGoesOneAfterTheOtherAndSkipsStartedVMs) {
  // Returns the bundle that save() gives back, so the caller works with the configuration that has
  // autostart set and not with the one addVM() returned.
  auto make = [&](const std::string& name) {
    auto vm = addVM(name);
    auto config = vm.config;
    config.autostart = true;
    return store().save(vm, config);
  };
  auto a = make("A"), b = make("B"), c = make("C");
  // Turned off so that the welcome screen plays no part in the timing checked below.
  prefs_->setShowWelcomeScreen(false);
  auto d = launch();
  auto state = [&](const kelto::VMBundle& vm) { return d->control()->runner(vm.url)->state().kind; };
  // Selection comes first because startVM() takes no argument and acts on the selected VM. This
  // happens before the clock moves, so B is already running when the autostart queue reaches it.
  d->control()->select(b.url);
  d->control()->startVM();  // started by hand before its turn
  // Timeline on the test clock: at 1.1 s A runs and C is still waiting, which shows that the
  // starts are spaced out. At 1.1 + 4 = 5.1 s C runs as well.
  loop_.advance(1.1);
  EXPECT_EQ(state(a), RunnerProcessState::running);
  EXPECT_EQ(state(c), RunnerProcessState::stopped);
  loop_.advance(4);
  EXPECT_EQ(state(c), RunnerProcessState::running);
  // Running states alone cannot tell who started B. The log can: autostart writes a line for each
  // VM it starts, and B must have none. Comparing rfind(prefix, 0) with 0 tests whether the line
  // begins with the prefix.
  std::vector<std::string> lines;
  for (auto& l : log_)
    if (l.rfind("kelto: otomatik başlatılıyor: ", 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"kelto: otomatik başlatılıyor: A.vm", "kelto: otomatik başlatılıyor: C.vm"}));
}

TEST_F(AppDelegateTest, AutostartIsOffForTheSwitchesThatSaySo) {
  // The switch is compared with "1": neither "0" nor "yes" turns autostart off.
  EXPECT_TRUE(autostartSuppressed({{"KELTO_NO_AUTOSTART", "1"}}));
  EXPECT_FALSE(autostartSuppressed({{"KELTO_NO_AUTOSTART", "0"}}));
  EXPECT_FALSE(autostartSuppressed({{"KELTO_NO_AUTOSTART", "yes"}}));
  // The demo variable works differently: a scene name suppresses autostart, while an empty value
  // counts as not set.
  EXPECT_TRUE(autostartSuppressed({{"KELTO_UI_DEMO", "cc"}}));
  EXPECT_FALSE(autostartSuppressed({{"KELTO_UI_DEMO", ""}}));
}

TEST_F(AppDelegateTest, QuitWithARunningVMAsksAndStopsEveryRunner) {
  auto vm = addVM("Çalışan");
  auto d = launch();
  d->control()->startVM();
  ASSERT_TRUE(d->hasActiveRunners());
  // Answers are queued before the call that raises the alert, since applicationShouldTerminate()
  // returns its reply only after the question has been answered.
  responder_.answerAlert("Çalışan sanal makineler var", "Vazgeç");
  EXPECT_EQ(d->applicationShouldTerminate(), ui::NSApplicationTerminateReply::terminateCancel);
  EXPECT_EQ(d->control()->runner(vm.url)->state().kind, RunnerProcessState::running);
  responder_.answerAlert("Çalışan sanal makineler var", "VM'leri Kapat ve Çık");
  // The reply does not wait for the runners: it is terminateNow while the runner is still shutting
  // down, as the next check shows.
  EXPECT_EQ(d->applicationShouldTerminate(), ui::NSApplicationTerminateReply::terminateNow);
  EXPECT_EQ(d->control()->runner(vm.url)->state().kind, RunnerProcessState::shuttingDown);
  EXPECT_EQ(responder_.alertsSeen().back().buttons, (std::vector<std::string>{"VM'leri Kapat ve Çık", "Vazgeç"}));
}

TEST_F(AppDelegateTest, TheAboutPanelShowsTheVersion) {
  auto d = launch();
  responder_.answerAlert("Tavrin", "Tamam");
  ASSERT_TRUE(driver_.pickMenuItem("Tavrin/Tavrin Hakkında"));
  settle();
  ASSERT_FALSE(responder_.alertsSeen().empty());
  EXPECT_EQ(responder_.alertsSeen().back().messageText, "Tavrin");
  EXPECT_EQ(responder_.alertsSeen().back().informativeText,
            std::string("Sürüm ") + KELTO_PRODUCT_VERSION + "\n\nDAVoz sanal makineleri için Kontrol Merkezi");
  // Without this, an empty version would pass the comparison above, because both sides would be
  // built from the same empty text.
  EXPECT_STRNE(KELTO_PRODUCT_VERSION, "");
}

TEST_F(AppDelegateTest, DockMenuActsOnTheVMItNames) {
  auto vm = addVM("Dok");
  auto d = launch();
  auto menu = d->applicationDockMenu();
  auto sub = menu->itemAtIndex(0)->submenu();
  EXPECT_EQ(titles(sub), (std::vector<std::string>{"Durdu", "-", "Başlat", "Kontrol Merkezi'nde Göster"}));
  // Index 2 is "Başlat": the status line is item 0 and the separator is item 1.
  EXPECT_TRUE(sub->performActionForItemAtIndex(2));
  EXPECT_EQ(d->control()->runner(vm.url)->state().kind, RunnerProcessState::running);
  // The Dock menu is built from the state at the time of the call, so it has to be requested
  // again. The submenu held from before still shows the stopped VM's titles.
  sub = d->applicationDockMenu()->itemAtIndex(0)->submenu();
  EXPECT_EQ(titles(sub), (std::vector<std::string>{"Çalışıyor", "-", "Durdur", "Pencereyi Öne Getir"}));
  EXPECT_TRUE(sub->performActionForItemAtIndex(2));
  EXPECT_EQ(d->control()->runner(vm.url)->state().kind, RunnerProcessState::shuttingDown);
  // An item whose represented object is no URL does nothing.
  auto stray = ui::NSMenuItem::make("x", "dockStart:");
  stray->representedObject = 42;
  // The result tells that the selector is known and was handled, not that a VM was started. Here
  // it is true although the item carries a number instead of a path.
  EXPECT_TRUE(d->perform("dockStart:", stray.get()));
}

TEST_F(AppDelegateTest, DockAndStatusMenuCommandsEndAnErrorInAnAlert) {
  auto vm = addVM("Dok");
  auto config = vm.config;
  config.network = kelto::VMNetworkMode::host;
  vm = store().save(vm, config);
  // Starting a VM with host networking asks the helper first. Making that query fail gives each of
  // the start paths below the same error, raised before any process exists.
  helperQueryError_ = "yardımcı sorgulanamadı";
  auto d = launch();
  // Sends the selector directly to the target, as a chosen menu item would. The error must not
  // come out of perform(): the call still reports the command as handled, and the failure shows up
  // as an alert and as a log line naming the selector.
  auto start = [&](const std::shared_ptr<ui::NSObject>& target, const char* selector) {
    auto item = ui::NSMenuItem::make("Başlat", selector);
    item->representedObject = vm.url;
    responder_.answerAlert("İşlem başarısız", "OK");
    bool performed = false;
    EXPECT_NO_THROW(performed = target->perform(selector, item.get())) << selector;
    EXPECT_TRUE(performed) << selector;
    settle();
    ASSERT_FALSE(responder_.alertsSeen().empty()) << selector;
    EXPECT_EQ(responder_.alertsSeen().back().informativeText, "yardımcı sorgulanamadı") << selector;
    ASSERT_FALSE(log_.empty()) << selector;
    EXPECT_EQ(log_.back(), std::string("kelto: ") + selector + " komutu başarısız: yardımcı sorgulanamadı");
  };
  start(d, "dockStart:");
  start(d->statusMenu(), "start:");
  // A shortcut's start request arrives as a notification: the same ending.
  auto shim = bus_->connect(::getpid(), ::getuid());
  notify::DistributedNotificationCenter shimSide(shim);
  responder_.answerAlert("İşlem başarısız", "OK");
  // Posting only queues the notification. The handler runs inside settle(), so that is where an
  // escaping error would surface.
  shimSide.post(AppShim::startVMNotification, std::string("t1"), {{"bundle", vm.url}});
  EXPECT_NO_THROW(settle());
  EXPECT_EQ(responder_.alertsSeen().back().informativeText, "yardımcı sorgulanamadı");
  EXPECT_EQ(log_.back(), std::string("kelto: ") + AppShim::startVMNotification + " komutu başarısız: yardımcı sorgulanamadı");
  EXPECT_EQ(d->control()->runner(vm.url)->state().kind, RunnerProcessState::stopped);
}

TEST_F(AppDelegateTest, StatusMenuListsVMsWithTheirCommands) {
  auto vm = addVM("Menü");
  // A state.bin in the suspend directory is what makes the stopped VM appear as suspended. Its
  // content is not read for the menu, so one byte will do.
  fs::create_directories(vm.suspendDirectory());
  std::ofstream(vm.suspendDirectory() + "/state.bin") << "x";
  auto d = launch();
  auto menu = d->statusMenu()->item()->menu();
  menu->update();
  auto all = titles(menu);
  // One VM item plus the six closing items make seven. The check also keeps all[0] and all.end() -
  // 6 below within the vector.
  ASSERT_GE(all.size(), 7u);
  EXPECT_EQ(all[0], "Menü  Askıda");
  // The name in the standard menu font, the status smaller and in the secondary label colour.
  ui::NSAttributedString expected("Menü  ", ui::NSFont::menuFontOfSize(0));
  expected.append("Askıda", ui::NSFont::menuFontOfSize(11), SystemColors::secondaryLabel);
  EXPECT_EQ(menu->itemAtIndex(0)->attributedTitle, expected);
  // Compared from the end, so items that may stand between the VMs and the general commands do not
  // affect the result.
  EXPECT_EQ(std::vector<std::string>(all.end() - 6, all.end()),
            (std::vector<std::string>{"-", "Yeni Sanal Makine…", "Kontrol Merkezi'ni Aç", "Tercihler…", "-", "Çık"}));
  EXPECT_EQ(menu->itemWithTitle("Çık")->keyEquivalent, "q");
  auto sub = menu->itemAtIndex(0)->submenu();
  EXPECT_EQ(titles(sub), (std::vector<std::string>{"Askıda", "-", "Devam Et (Askıda)", "Durdur",
                                                   "Kontrol Merkezi'nde Göster", "-", "Anlık Görüntü Al", "Ayarlar…",
                                                   "Finder'da Göster"}));
  // A suspended VM has no running process, so there is nothing to stop even though its state is
  // kept.
  EXPECT_FALSE(sub->itemWithTitle("Durdur")->isEnabled());
  EXPECT_FALSE(sub->itemWithTitle("Anlık Görüntü Al")->isEnabled());  // suspended: no snapshot
  // Opening the menu reads the library again: a removed folder disappears.
  fs::remove_all(vm.url);
  menu->update();
  EXPECT_EQ(titles(menu)[0], "Sanal makine yok");
}

TEST_F(AppDelegateTest, StatusMenuKeepsBatteryReportsOfLiveRunnersOnly) {
  addVM("Pil");
  auto d = launch();
  auto status = d->statusMenu();
  notify::UserInfo info = {{"mode", std::string("auto")}, {"active", std::string("1")}, {"reason", std::string("Pil")},
                           {"game", std::string("0")}, {"v", std::string("1")}};
  // A real process is needed because a report is kept for as long as its pid is alive. The bus
  // connection below is made under this child's pid, so that sender and reported pid agree.
  proc::Spec spec;
  spec.executable = "/bin/sleep";
  spec.arguments = {"600"};
  auto child = proc::Child::spawn(spec);
  auto otherBus = bus_->connect(child.pid(), ::getuid());
  notify::DistributedNotificationCenter runnerSide(otherBus);
  runnerSide.post(davoz::BatterySaverStatus::changedName, std::to_string(child.pid()), info);
  // The object begins with digits but is not a number as a whole. Reading just the leading 12
  // would store a report for an unrelated process.
  runnerSide.post(davoz::BatterySaverStatus::changedName, std::string("12a"), info);
  settle();
  // The report with a pid is kept; the one whose object is no pid is not.
  ASSERT_EQ(status->liveBattery().size(), 1u);
  EXPECT_TRUE(status->liveBattery().at(child.pid()).active);
  child.signal(SIGKILL);
  // A killed child keeps its pid as a zombie until it is waited for, so it must be reaped before
  // refreshBattery() can find it gone.
  child.wait();
  status->refreshBattery();
  EXPECT_TRUE(status->liveBattery().empty());
}

TEST_F(AppDelegateTest, ShimRequestsAreAcknowledgedAndStartOrResumeTheVM) {
  auto vm = addVM("Uygulama");
  auto d = launch();
  auto shim = bus_->connect(::getpid(), ::getuid());
  notify::DistributedNotificationCenter shimSide(shim);
  std::vector<std::optional<std::string>> acks;
  // Registered without an object, so acknowledgements for any token are collected, in order of
  // arrival.
  shimSide.addObserver(AppShim::startVMAckNotification, std::nullopt, nullptr,
                       [&](const notify::DistributedNotification& n) { acks.push_back(n.object); });
  // No bundle: ignored, not acknowledged.
  shimSide.post(AppShim::startVMNotification, std::string("t1"), {});
  settle();
  EXPECT_TRUE(acks.empty());
  // Unknown bundle: acknowledged, logged, nothing started.
  shimSide.post(AppShim::startVMNotification, std::string("t2"), {{"bundle", std::string("/yok/%s.vm")}});
  settle();
  // The path contains "%s" on purpose: it must reach the log as plain text and not be taken for a
  // format directive.
  EXPECT_EQ(log_.back(), "kelto: kısayol bilinmeyen VM paketi istedi: /yok/%s.vm");
  // A view nobody knows is dropped; the VM starts.
  shimSide.post(AppShim::startVMNotification, std::string("t3"),
                {{"bundle", vm.url}, {"view", std::string("tamEkran")}});
  settle();
  // An acknowledgement says that a request with a bundle was received, not that a VM started: t2
  // named an unknown bundle and is still acknowledged, while t1 had no bundle and is missing.
  EXPECT_EQ(acks, (std::vector<std::optional<std::string>>{"t2", "t3"}));
  auto runner = d->control()->runner(vm.url);
  EXPECT_EQ(runner->state().kind, RunnerProcessState::running);
  // The same notification must resume a paused VM. The runner object is unchanged, so its state
  // going back to running is the proof.
  runner->pause();
  shimSide.post(AppShim::startVMNotification, std::nullopt, {{"bundle", vm.url}});
  settle();
  EXPECT_EQ(runner->state().kind, RunnerProcessState::running);
  EXPECT_EQ(acks.size(), 2u);  // no object, no acknowledgement
}

TEST_F(AppDelegateTest, ARefusedSuspendIsShownOnlyWhenItComesFromTheRunnerItself) {
  auto vm = addVM("Askı");
  auto d = launch();
  d->control()->startVM();
  auto runner = d->control()->runner(vm.url);
  const int32_t pid = runner->state().pid;
  d->control()->suspendVM();
  // The suspend stays pending until a result arrives. Had it already finished, the refusals below
  // would have nothing to act on.
  ASSERT_TRUE(runner->suspendPending());
  // The message begins with the runner's own "askıya alınamaz: ". The alert expected at the end
  // shows just "disk dolu" as the reason, so that lead-in is removed and not repeated to the user.
  notify::UserInfo refused = {{"ok", std::string("0")}, {"message", std::string("askıya alınamaz: disk dolu")}};
  // Another process naming the runner's pid is not the runner.
  notify::DistributedNotificationCenter stranger(bus_->connect(pid + 1, ::getuid()));
  stranger.post(kelto::SuspendState::resultNotification, std::to_string(pid), refused);
  settle();
  EXPECT_TRUE(runner->suspendPending());
  notify::DistributedNotificationCenter itself(bus_->connect(pid, ::getuid()));
  responder_.answerAlert("İşlem başarısız", "OK");
  // Same object and same content as the stranger's message; the sending connection's pid is the
  // one difference. That is how the object alone is shown not to be enough to identify the runner.
  itself.post(kelto::SuspendState::resultNotification, std::to_string(pid), refused);
  settle();
  EXPECT_FALSE(runner->suspendPending());
  EXPECT_EQ(responder_.alertsSeen().back().informativeText,
            "Askı askıya alınamadı; VM çalışmaya devam ediyor.\n\nNeden: disk dolu");
}

TEST_F(AppDelegateTest, ARunnersConfigurationRequestOpensThatVMsSettingsReadOnly) {
  // Connects the window functions to their controllers. The openSettingsWindow() lookups below
  // depend on it.
  tavrin::wireWindowEntryPoints();
  auto vm = addVM("Ayarlı");
  auto other = addVM("Öteki");
  auto d = launch();
  // With two VMs in the library the selection has to be explicit, because startVM() acts on
  // whichever is selected.
  d->control()->select(vm.url);
  d->control()->startVM();
  auto runner = d->control()->runner(vm.url);
  ASSERT_EQ(runner->state().kind, RunnerProcessState::running);
  const int32_t pid = runner->state().pid;
  // What the runner's "Yapılandırma" posts: the bundle path, no user information.
  auto post = [&](int32_t from, const std::string& path) {
    notify::DistributedNotificationCenter side(bus_->connect(from, ::getuid()));
    side.post(kelto::GuestIPC::openConfiguration, path, {}, true);
    settle();
  };
  struct Refused {
    const char* why;
    int32_t from;
    std::string path;
  };
  // Each case breaks one condition and keeps the rest right: a wrong sender with the right path,
  // the right sender with another VM's path, and the right sender with a path that is in no
  // library.
  for (const auto& c : std::vector<Refused>{{"another process naming the VM", pid + 1, vm.url},
                                            {"the runner naming a VM it does not run", pid, other.url},
                                            {"a path outside the library", pid, "/yok/Ayarlı.vm"}}) {
    post(c.from, c.path);
    // openSettingsWindow() looks up a window that is already open and gives null if there is none.
    // Both VMs are checked, since a wrongly accepted request could open either one.
    EXPECT_FALSE(tavrin::openSettingsWindow(vm.url)) << c.why;
    EXPECT_FALSE(tavrin::openSettingsWindow(other.url)) << c.why;
  }
  // The runner itself, with the path written another way: that VM's settings, read-only while it runs.
  post(pid, vm.url + "/");
  auto settings = tavrin::openSettingsWindow(vm.url);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->window()->isVisible());
  EXPECT_FALSE(settings->isEditable);
  EXPECT_FALSE(tavrin::openSettingsWindow(other.url));
  // Closes the settings window before the fixture takes the application down, so it does not stay
  // behind among the shared windows.
  tavrin::windowEntryPoints().closeWindowsOf(vm.url);
  settle();
}

// Settings that take reads but fail every write once armed, as a full or vanished disk would.
class FailingWrites final : public defaults::Store {
 public:
  // Reads pass through whatever the flag says, so windows can still be filled from the settings
  // while writes fail.
  std::optional<defaults::Dictionary> load(const std::string& domain) const override { return inner.load(domain); }
  // Throws before touching the inner store, so a failed update leaves the stored values as they
  // were.
  void update(const std::string& domain, const Change& change) override {
    if (failing) throw std::runtime_error("ayarlar yazılamadı");
    inner.update(domain, change);
  }
  defaults::MemoryStore inner;
  // Off at first, so that launching and opening the window can write normally. The test arms it
  // just before the click it is about.
  bool failing = false;
};

// A window other than the control centre's own lets an error out of its handler: it ends in the
// failure alert and the log, and the application goes on.
TEST_F(AppDelegateTest, AnErrorFromAnyWindowsHandlerEndsInTheAlertNotInTheEventLoop) {
  tavrin::wireWindowEntryPoints();
  addVM("Bir");
  auto store = std::make_shared<FailingWrites>();
  // Replaced before launch(), which hands prefs_ to the delegate; a later replacement would not
  // reach the application.
  prefs_ = std::make_shared<kelto::AppPreferences>(std::make_shared<UserDefaults>(store, "com.tavrin.test"));
  auto d = launch();
  d->showPreferences();
  settle();
  std::shared_ptr<ui::NSWindow> preferences;
  for (auto& w : ui::NSApplication::shared().windows())
    if (w->title() == "Tercihler" && w->isVisible()) preferences = w;
  ASSERT_TRUE(preferences);
  // A std::function and not auto, because the lambda calls itself by name. It searches the view
  // tree depth first for the button with this title and gives null when no branch holds it.
  std::function<std::shared_ptr<ui::NSButton>(const std::shared_ptr<ui::NSView>&)> box =
      [&](const std::shared_ptr<ui::NSView>& v) -> std::shared_ptr<ui::NSButton> {
    if (auto b = std::dynamic_pointer_cast<ui::NSButton>(v); b && b->title() == "Dock simgesi uyarıda zıplasın")
      return b;
    for (auto& sub : v->subviews())
      if (auto found = box(sub)) return found;
    return nullptr;
  };
  auto bounce = box(preferences->contentView());
  ASSERT_TRUE(bounce);
  store->failing = true;
  responder_.answerAlert("İşlem başarısız", "OK");
  // Counted before the click, so the check below proves that exactly one alert was added and not
  // merely that one exists.
  const size_t alerts = responder_.alertsSeen().size();
  EXPECT_NO_THROW(driver_.click(*bounce, {8, 11}));
  settle();
  ASSERT_EQ(responder_.alertsSeen().size(), alerts + 1);
  EXPECT_EQ(responder_.alertsSeen().back().informativeText, "ayarlar yazılamadı");
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "kelto: işlem başarısız: ayarlar yazılamadı");
  // The window goes on: the next clicks store what the box shows, with no alert.
  store->failing = false;
  // Two clicks take the box through both of its positions. Comparing the preference with the box
  // after each one shows that the failed write did not leave them out of step.
  for (int i = 0; i < 2; ++i) {
    driver_.click(*bounce, {8, 11});
    settle();
    EXPECT_EQ(prefs_->bounceDockOnAlert(), bounce->state() == ui::NSControlStateValue::on) << i;
  }
  EXPECT_EQ(responder_.alertsSeen().size(), alerts + 1);
}

TEST_F(AppDelegateTest, ARunnersRequestOpensTheSendKeyEditorOnTheOnePreferencesWindow) {
  tavrin::wireWindowEntryPoints();
  std::string file = dir_ / "keys/sendkeys.json";
  addVM("Klavyeli");  // a library with a VM: no welcome assistant at launch
  auto d = launch({{"KELTO_SENDKEYS_FILE", file}});
  // Collects all visible windows with this title instead of the first one, so that a second
  // preferences window would be noticed.
  auto preferencesWindows = [] {
    std::vector<std::shared_ptr<ui::NSWindow>> out;
    for (auto& w : ui::NSApplication::shared().windows())
      if (w->title() == "Tercihler" && w->isVisible()) out.push_back(w);
    return out;
  };
  d->showPreferences();
  settle();
  ASSERT_EQ(preferencesWindows().size(), 1u);
  EXPECT_FALSE(preferencesWindows()[0]->attachedSheet());
  // A runner asks for the editor: it opens as a sheet on the same window.
  notify::DistributedNotificationCenter runnerSide(bus_->connect(::getpid(), ::getuid()));
  int changes = 0;
  // Counted on the runner's connection and not inside the application, which shows that the change
  // really travels over the bus.
  runnerSide.addObserver(vmnetd::SendKeyList::changedNotification, std::nullopt, nullptr,
                         [&](const notify::DistributedNotification&) { ++changes; });
  runnerSide.post(vmnetd::SendKeyList::editRequestNotification);
  settle();
  auto windows = preferencesWindows();
  // Still one window: the request reuses the preferences that are already open and attaches the
  // editor to them.
  ASSERT_EQ(windows.size(), 1u);
  auto sheet = windows[0]->attachedSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), "Klavye Menüsü");
  // Saving writes the file the runners read and tells them over the application's centre.
  driver_.pressKey(36);  // Return: Save
  settle();
  EXPECT_FALSE(windows[0]->attachedSheet());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(vmnetd::SendKeyList::load(file).list, vmnetd::SendKeyList::defaults());
}

TEST_F(AppDelegateTest, SnapshotScenesSelectAndActOnTheFixtureVM) {
  // The snapshots are file clones, so on a machine without a volume that supports them the test is
  // skipped with a reason and does not fail.
  if (!useReflinkVolume()) GTEST_SKIP() << skipReason_;
  temporaryFolder_ = libRoot_;  // the fixture's snapshots are clones
  tavrin::wireWindowEntryPoints();
  struct Case {
    std::string scene, selected;
    bool sheet;
    std::string confirmation;  // the question the scene asks, declined
  } cases[] = {
      {"snapmgr", "Geliştirici araçları", false, ""},
      {"snapmgr-props", "Office kuruldu", true, ""},  // the properties sheet
      {"snapmgr-delete", "Temiz kurulum", false, "\"Temiz kurulum\" silinsin mi?"},
      {"snapmgr-now", "", false, ""},  // the present state: no snapshot row
  };
  for (const auto& c : cases) {
    // Queued before launch(), because the scene raises its question while the loop is being
    // advanced, with no chance to answer in between.
    if (!c.confirmation.empty()) responder_.answerAlert(c.confirmation, "Vazgeç");
    const size_t asked = responder_.alertsSeen().size();
    auto d = launch({{"KELTO_UI_DEMO", c.scene}});
    // Another program is in front when the scene opens: the scene brings the application forward.
    ui::NSApplication::shared().deactivate();
    loop_.advance(0.6);
    settle();
    EXPECT_TRUE(ui::NSApplication::shared().isActive()) << c.scene;
    std::shared_ptr<SnapshotManagerWindowController> manager;
    // The scene's library is created during launch, so its path is not known here; the VM is found
    // by its name instead.
    for (const auto& [bundle, state] : d->control()->entriesWithState())
      if (bundle.config.name == "Windows 11") manager = tavrin::openSnapshotManager(bundle.url);
    ASSERT_TRUE(manager) << c.scene;
    auto entry = manager->selectedEntry();
    // A missing entry is turned into an empty title, so the case that selects no snapshot row fits
    // in the same table.
    EXPECT_EQ(entry ? entry->title() : "", c.selected) << c.scene;
    EXPECT_EQ(manager->window()->attachedSheet() != nullptr, c.sheet) << c.scene;
    // The bool adds one alert for a scene with a question and none for the others: for
    // "snapmgr-delete" the expected count is asked + 1, for "snapmgr" just asked.
    EXPECT_EQ(responder_.alertsSeen().size(), asked + !c.confirmation.empty()) << c.scene;
    if (auto sheet = manager->window()->attachedSheet()) testkit::Responder::endSheet(*manager->window(), 0);
    loop_.advance(1.1);
    settle();
    manager->window()->close();
    settle();
    // Every pass of the loop launches a new delegate, and the destructor sees at most the last
    // one. The runners, previews and delegate of this pass are therefore taken down here, with the
    // decodes drained while the delegate still exists.
    for (auto& [path, r] : d->control()->runners()) r->forceStop();
    finishPreviewDecodes();
    ui::NSApplication::shared().setDelegate(nullptr);
    delegate_.reset();
  }
}

TEST_F(AppDelegateTest, WizardScenesPressNextAndApplyTheirVariant) {
  tavrin::wireWindowEntryPoints();
  using Step = NewVMAssistant::Step;
  // Expected outcome per scene. An empty name or diskText means that the field is not checked, not
  // that it must be empty. The page number counts from 1: 2 gives the name page and 3 the
  // resources page, while 0 and 1 both stay on source.
  struct Case {
    std::string scene;
    std::optional<Step> step;  // none: no assistant
    std::string name, diskText;
  } cases[] = {
      {"wizard", std::nullopt, "", ""},
      {"wizard-x", std::nullopt, "", ""},
      {"wizard-0", Step::source, "", ""},
      {"wizard-1-err", Step::source, "", ""},  // not the name page: nothing changes
      {"wizard-2-err", Step::name, "Windows 11", ""},
      {"wizard-2-warn", Step::name, " Oyun VM ", ""},
      {"wizard-3-err", Step::resources, "", "8000"},
  };
  for (const auto& c : cases) {
    auto d = launch({{"KELTO_UI_DEMO", c.scene}});
    loop_.advance(0.6);
    settle();
    auto assistant = tavrin::openAssistant();
    // Compared first and outside the branch, so a scene that should open no assistant fails here
    // if one appears, and the other way round.
    EXPECT_EQ(assistant != nullptr, c.step.has_value()) << c.scene;
    if (assistant && c.step) {
      EXPECT_EQ(assistant->step, *c.step) << c.scene;
      if (!c.name.empty()) {
        EXPECT_EQ(assistant->name, c.name) << c.scene;
        // The scene's name has to count as typed by the user, as if it had been entered in the
        // field.
        EXPECT_TRUE(assistant->nameEdited);
        EXPECT_EQ(assistant->nameField->stringValue(), c.name) << "shown again with the new name";
      }
      if (!c.diskText.empty()) {
        EXPECT_EQ(assistant->diskText, c.diskText) << c.scene;
        // A disk size set by hand no longer matches a preset, so the choice moves to custom.
        EXPECT_EQ(assistant->preset, kelto::VMPreset::custom);
      }
      assistant->window()->close();
      settle();
    }
    loop_.advance(1.1);
    settle();
    // The demonstration library holds four VMs, and walking through the assistant's pages must not
    // add a fifth.
    EXPECT_EQ(d->control()->store().list().size(), 4u) << "a scene creates no VM";
    finishPreviewDecodes();
    ui::NSApplication::shared().setDelegate(nullptr);
    delegate_.reset();
  }
}

TEST(AppDelegateSceneTest, WizardSceneNamesGiveAPageAndAVariant) {
  using R = std::optional<std::pair<int, std::string>>;
  EXPECT_EQ(AppDelegate::wizardScene("wizard"), R());
  // A prefix with nothing after it gives no scene, just like the bare word or a page that is not a
  // number.
  EXPECT_EQ(AppDelegate::wizardScene("wizard-"), R());
  EXPECT_EQ(AppDelegate::wizardScene("wizard-x"), R());
  EXPECT_EQ(AppDelegate::wizardScene("wizard-3"), R({3, ""}));
  EXPECT_EQ(AppDelegate::wizardScene("wizard-3-err"), R({3, "err"}));
  // Empty pieces between dashes are dropped, so the doubled dash is not read as a minus sign: the
  // page is 2 and not -2.
  EXPECT_EQ(AppDelegate::wizardScene("wizard--2--warn"), R({2, "warn"}));
  // A leading plus sign is accepted as part of the number, so this is page 4.
  EXPECT_EQ(AppDelegate::wizardScene("wizard-+4"), R({4, ""}));
  // The whole piece must be a number. "3x" is refused and not read as page 3 with something left
  // over.
  EXPECT_EQ(AppDelegate::wizardScene("wizard-3x"), R());
}

TEST(WinAppShimBridgeTest, StartRequestArgumentsInEitherOrder) {
  using R = WinAppShimBridge::StartRequest;
  EXPECT_EQ(WinAppShimBridge::startRequest({"T", "--start-vm", "/a.vm", "--view", "coherence"}), (R{"/a.vm", "coherence"}));
  EXPECT_EQ(WinAppShimBridge::startRequest({"T", "--view", "coherence", "--start-vm", "/a.vm"}), (R{"/a.vm", "coherence"}));
  // A --view without a value loses just the view; the start request itself still stands.
  EXPECT_EQ(WinAppShimBridge::startRequest({"T", "--start-vm", "/a.vm", "--view"}), (R{"/a.vm", std::nullopt}));
  // Without a path there is nothing to start, so the result is no request at all and not one with
  // an empty path.
  EXPECT_EQ(WinAppShimBridge::startRequest({"T", "--start-vm"}), std::nullopt);
}

TEST(WinAppShimBridgeTest, OnlyWindowsProgramsAreForwarded) {
  tavtest::TempDir dir;
  // The upper-case extension shows that the comparison ignores case.
  std::ofstream(dir / "Setup.EXE") << "MZ";
  std::ofstream(dir / "readme.txt") << "x";
  // The link has a program's name but leads to a text file, so a name ending in .exe is not enough
  // to be forwarded.
  fs::create_symlink(dir / "readme.txt", dir / "fake.exe");
  EXPECT_EQ(WinAppShimBridge::windowsFiles({dir / "Setup.EXE", dir / "readme.txt", dir / "fake.exe", "relative.exe"}),
            (std::vector<std::string>{dir / "Setup.EXE"}));
}

TEST(WinAppShimBridgeTest, FilesOutsideEveryShareAreNotHandedOver) {
  runloop::TestLoop loop;
  tavtest::TempDir dir;
  fs::create_directories(dir / "shared");
  fs::create_directories(dir / "private");
  std::ofstream(dir / "shared/app.exe") << "MZ";
  std::ofstream(dir / "private/secret.exe") << "MZ";
  // A link inside the share that leads outside it does not count as inside.
  fs::create_symlink(dir / "private/secret.exe", dir / "shared/link.exe");
  kelto::VMConfig config("Paylaşımlı", 2, 4096, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {});
  config.sharedFolders = {{"Ortak", dir / "shared", false, true}};
  // The hooks run and open take the place of starting real programs, so the test sees exactly what
  // would have been executed and with which files.
  WinAppShimBridge::Forwarding f;
  f.helper = "/opener";
  f.home = dir / "home";
  f.library = {kelto::VMBundle(dir / "Paylaşımlı.vm", config)};
  std::vector<std::string> opened;
  // Stands for installing the handler. The 0 reports success, which lets the forwarding go on to
  // open the files.
  f.run = [](const std::string&, const std::vector<std::string>& args) -> std::optional<int> {
    EXPECT_EQ(args, (std::vector<std::string>{"--install-handler", "--quiet"}));
    return 0;
  };
  // Records the files it is handed. An empty optional means that opening succeeded; a text would
  // be the error.
  f.open = [&](const std::vector<std::string>& files, const std::string& app) -> std::optional<std::string> {
    opened = files;
    EXPECT_EQ(app, dir / "home/Applications/kelto Windows Programları.app");
    return std::nullopt;
  };
  // Two layers with different meanings: the outer one tells whether the callback has run at all,
  // the inner one holds the message for the user, or nothing on success.
  std::optional<std::optional<std::string>> result;
  WinAppShimBridge::forwardWindowsFiles(f, {dir / "shared/app.exe", dir / "shared/link.exe", dir / "private/secret.exe"},
                                        [&](std::optional<std::string> m) { result = m; });
  loop.runUntilIdle();
  // Of the three files, one remains. The link is left out because its target lies in the private
  // folder, and a refused file does not hold back the accepted one.
  EXPECT_EQ(opened, (std::vector<std::string>{dir / "shared/app.exe"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  // Nothing inside a share: nothing runs and the user is told.
  opened.clear();
  // Both records are cleared first, otherwise the results of the first call would pass for those
  // of the second.
  result.reset();
  WinAppShimBridge::forwardWindowsFiles(f, {dir / "private/secret.exe"}, [&](std::optional<std::string> m) { result = m; });
  loop.runUntilIdle();
  EXPECT_TRUE(opened.empty());
  // Asks for both layers: the callback ran, and it carried a message.
  ASSERT_TRUE(result && *result);
}

TEST(WinAppShimBridgeTest, AMissingHandlerIsReported) {
  runloop::TestLoop loop;
  tavtest::TempDir dir;
  fs::create_directories(dir / "shared");
  std::ofstream(dir / "shared/app.exe") << "MZ";
  kelto::VMConfig config("P", 2, 4096, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {});
  config.sharedFolders = {{"Ortak", dir / "shared", false, true}};
  WinAppShimBridge::Forwarding f;
  f.home = dir / "home";
  f.library = {kelto::VMBundle(dir / "P.vm", config)};
  // An empty result, unlike an exit code, means that the handler could not be installed here.
  // Forwarding has to end at this point, with open never reached.
  f.run = [](const std::string&, const std::vector<std::string>&) -> std::optional<int> { return std::nullopt; };
  f.open = [](const std::vector<std::string>&, const std::string&) -> std::optional<std::string> {
    ADD_FAILURE() << "nothing may be opened";
    return std::nullopt;
  };
  std::optional<std::string> message;
  WinAppShimBridge::forwardWindowsFiles(f, {dir / "shared/app.exe"}, [&](std::optional<std::string> m) { message = m; });
  loop.runUntilIdle();
  // The division operator binds tighter than the plus signs, so the path is joined first and then
  // placed between the two pieces of text. The message names the handler's location under the home
  // folder set above.
  EXPECT_EQ(message, "Windows programları işleyicisi kurulamadı (" + dir / "home/Applications/kelto Windows Programları.app" + ").");
}

}  // namespace

namespace {

// Creates the missing folders and writes the value with a trailing newline, as the kernel's
// attribute files have. Opening the stream truncates the file, so calling it again replaces the
// value; the test uses that to unplug and replug the machine.
void putAttribute(const fs::path& path, const std::string& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value << "\n";
}

}  // namespace

TEST_F(AppDelegateTest, StatusMenuFollowsThePowerSourceAndTheLowPowerMode) {
  // A small imitation of the kernel's /sys tree, so the power source and profile are under the
  // test's control and do not depend on the machine it runs on.
  const fs::path sys = dir_ / "sys";
  putAttribute(sys / "class/power_supply/AC/type", "Mains");
  putAttribute(sys / "class/power_supply/AC/online", "1");
  putAttribute(sys / "class/power_supply/BAT0/type", "Battery");
  putAttribute(sys / "class/power_supply/BAT0/capacity", "80");
  putAttribute(sys / "firmware/acpi/platform_profile", "balanced");
  auto vm = addVM("Pil");
  auto config = vm.config;
  config.batterySaver = kelto::VMBatterySaver::autoMode;
  store().save(vm, config);
  auto cc = makeControl();
  // Makes the VM count as running without starting a process. The test's own pid is used because
  // it is certain to be alive.
  cc->demoStates[vm.url] = kelto::VMRunner::State::running(::getpid());
  // Built directly and not through launch(), because the root of the power attributes has to be
  // passed in.
  auto status = StatusMenuController::make(cc, center_, sys.string());
  auto menu = status->item()->menu();
  menu->update();
  auto battery = menu->itemWithTitle("Pil: Otomatik — tasarruf kapalı (prizde)");
  ASSERT_TRUE(battery) << status->item()->toolTip();
  // Images are compared by their pixel bytes. The title goes into the lookup as well, so the
  // expected image is made for the item's current title.
  auto leaf = [](const std::string& symbol, const std::string& title) {
    return ui::systemSymbolImage(symbol, title)->bytes();
  };
  EXPECT_EQ(battery->image->bytes(), leaf("leaf", battery->title));

  // Unplugged: the next poll announces the change and the indicator turns active, menu item too.
  putAttribute(sys / "class/power_supply/AC/online", "0");
  loop_.advance(2.5);
  settle();
  EXPECT_NE(status->item()->toolTip().find("tasarruf etkin (pil)"), std::string::npos) << status->item()->toolTip();
  // The menu is not updated again after the poll: the item obtained earlier must have been changed
  // in place, as it would have to be in a menu that is open.
  EXPECT_EQ(battery->title, "Pil: Otomatik — tasarruf etkin (pil)");
  EXPECT_EQ(battery->image->bytes(), leaf("leaf.fill", battery->title));

  // Plugged in again but in the low-power profile: still saving, for the other reason.
  putAttribute(sys / "class/power_supply/AC/online", "1");
  putAttribute(sys / "firmware/acpi/platform_profile", "low-power");
  // Advances past another poll, since the changed files are not noticed until they are read again.
  loop_.advance(2.5);
  settle();
  EXPECT_EQ(battery->title, "Pil: Otomatik — tasarruf etkin (Düşük Güç Kipi)");
}

TEST_F(AppDelegateTest, StatusMenuItemsCarryTheirSymbolsAndAStateDot) {
  addVM("Simge");
  auto d = launch();
  auto menu = d->statusMenu()->item()->menu();
  menu->update();
  // A missing item or image gives false and not a crash, so a wrong title shows up as a failed
  // expectation with its name.
  auto same = [](const std::shared_ptr<ui::NSMenuItem>& item, const std::string& symbol) {
    return item && item->image && item->image->bytes() == ui::systemSymbolImage(symbol, item->title)->bytes();
  };
  EXPECT_TRUE(same(menu->itemWithTitle("Yeni Sanal Makine…"), "plus"));
  EXPECT_TRUE(same(menu->itemWithTitle("Kontrol Merkezi'ni Aç"), "square.grid.2x2"));
  auto sub = menu->itemAtIndex(0)->submenu();
  const std::pair<const char*, const char*> symbols[] = {
      {"Başlat", "play.fill"},      {"Durdur", "stop.fill"},      {"Kontrol Merkezi'nde Göster", "macwindow"},
      {"Anlık Görüntü Al", "camera"}, {"Ayarlar…", "gearshape"}, {"Finder'da Göster", "folder"}};
  for (auto [title, symbol] : symbols) EXPECT_TRUE(same(sub->itemWithTitle(title), symbol)) << title;

  // The state dot is round: its corners stay clear, its middle carries the colour opaquely.
  auto dot = menu->itemAtIndex(0)->image;
  ASSERT_TRUE(dot);
  // The size is asserted first, because the fixed coordinates below would otherwise read outside
  // the image.
  ASSERT_EQ(dot->pixelsWide(), 10);
  ASSERT_EQ(dot->pixelsHigh(), 10);
  // Four bytes per pixel with alpha last, and rows addressed by bytesPerRow() since they may be
  // padded. With 40 bytes per row, pixel (5, 5) has its alpha at 5 * 40 + 5 * 4 + 3 = 223.
  auto alpha = [&](int x, int y) { return dot->bytes()[y * dot->bytesPerRow() + x * 4 + 3]; };
  // Pixel (1, 1) is tested along with the corners, so a square with just its four corner pixels
  // cleared would not pass as round.
  for (auto [x, y] : {std::pair{0, 0}, {9, 0}, {0, 9}, {9, 9}, {1, 1}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(5, 5), 255);
  EXPECT_EQ(alpha(4, 4), 255);
}
