/*
 * Runs the application from launch to quit: it builds the menus, chooses the machine store,
 * creates the control centre and connects the rest to it. Menu and Dock actions arrive through
 * handlers registered when the delegate is made, and most of them end in a call on the control
 * centre, which does not exist until launch has finished; hence the many null checks. Preference
 * changes come back through a callback that brings the tray item and file integration into line
 * with the settings. The application quits by itself once no window is visible, no machine is
 * active and no tray item is shown. Demo scenes, chosen by an environment variable, drive the same
 * windows on timers.
 */
#include "tavrin/AppDelegate.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "VMBrand/AppIcon.h"
#include "VMBrand/BootSplashView.h"
#include "core/runner-control/VMDockApp.h"
#include "networking/SendKeys.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Screen.h"
#include "tavrin/DemoLibrary.h"
#include "vmm/storage/CloneWarmup.h"

namespace tavrin {

using kelto::RunnerProcessState;
using ui::NSEventModifierFlag::command;

// Preferences passed in the options win; otherwise the standard user defaults are used. Action
// handlers are not installed here, because they need a shared_ptr to this object and none owns it
// yet.
AppDelegate::AppDelegate(Options options) : options_(std::move(options)) {
  prefs_ = options_.prefs ? options_.prefs : std::make_shared<kelto::AppPreferences>(UserDefaults::standard());
}

// Create the delegate through this function: installActions calls shared_from_this, which works
// only once a shared_ptr owns the object.
std::shared_ptr<AppDelegate> AppDelegate::make(Options options) {
  auto d = std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
  d->installActions();
  return d;
}

// Looks in the environment given in the options, not in the process's own. A variable set to an
// empty string is returned as an empty string, not as nullopt, and callers treat the two
// differently.
std::optional<std::string> AppDelegate::env(const std::string& key) const {
  auto it = options_.environment.find(key);
  if (it == options_.environment.end()) return std::nullopt;
  return it->second;
}

notify::DistributedNotificationCenter& AppDelegate::notifications() const {
  return options_.notifications ? *options_.notifications : notify::DistributedNotificationCenter::defaultCenter();
}

void AppDelegate::installActions() {
  std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
  // Registers one action. The handler is stored on this object, so it holds a weak pointer; a
  // strong one would keep the delegate alive through itself. The selector is kept as a bare
  // pointer and must therefore be a string literal or live as long.
  auto on = [&](const char* selector, std::function<void(AppDelegate&, ui::NSObject*)> body) {
    setActionHandler(selector, [weak, body, selector](ui::NSObject* sender) {
      auto self = weak.lock();
      if (!self) return;
      // Once the control centre exists, the body runs inside its guarded call under the selector's
      // name; before that it runs directly.
      if (auto control = self->control_)
        control->guarded(selector, [&] { body(*self, sender); });
      else
        body(*self, sender);
    });
  };
  on("showControlCenter:", [](AppDelegate& d, ui::NSObject*) { d.showControlCenter(); });
  on("installNetHelper:", [](AppDelegate& d, ui::NSObject*) {
    if (!d.control_) return;
    d.control_->showWindow();
    d.control_->offerNetHelperInstall(true, nullptr);
  });
  on("showPreferences:", [](AppDelegate& d, ui::NSObject*) { d.showPreferences(); });
  on("editSendKeys:", [](AppDelegate& d, ui::NSObject*) { d.editSendKeys(); });
  // Wraps the Dock menu actions, whose machine URL travels in the item's representedObject. The
  // body runs only when that URL and the control centre are both present, so the bodies below use
  // control_ unchecked.
  auto dock = [&](const char* selector, std::function<void(AppDelegate&, const std::string&)> body) {
    on(selector, [body](AppDelegate& d, ui::NSObject* sender) {
      auto* item = dynamic_cast<ui::NSMenuItem*>(sender);
      // The pointer form of any_cast gives null for another type instead of throwing, so a sender
      // without a string is ignored.
      const std::string* url = item ? std::any_cast<std::string>(&item->representedObject) : nullptr;
      if (url && d.control_) body(d, *url);
    });
  };
  dock("dockStart:", [](AppDelegate& d, const std::string& url) { d.control_->startOrResume(url); });
  dock("dockStop:", [](AppDelegate& d, const std::string& url) {
    // stopOrRestart is given no URL, so the machine has to be selected first.
    d.control_->select(url);
    d.control_->stopOrRestart("stop");
  });
  dock("dockShow:", [](AppDelegate& d, const std::string& url) {
    ui::NSApplication::shared().activate();
    d.control_->showWindow();
    d.control_->showVM(url);
  });
  // The application object's own items.
  auto& app = ui::NSApplication::shared();
  // Handlers that the application object already has are kept; these fill in only where none is
  // registered.
  if (!app.respondsToSelector("terminate:"))
    app.setActionHandler("terminate:", [](ui::NSObject*) { ui::NSApplication::shared().terminate(); });
  if (!app.respondsToSelector("orderFrontStandardAboutPanel:"))
    app.setActionHandler("orderFrontStandardAboutPanel:", [](ui::NSObject*) {
      auto alert = ui::NSAlert::make();
      alert->messageText = "Tavrin";
      // As the platform's about panel does: the name, the version, then the description.
      alert->informativeText = std::string("Sürüm ") + KELTO_PRODUCT_VERSION + "\n\nDAVoz sanal makineleri için Kontrol Merkezi";
      alert->icon = vmbrand::AppIcon::make(64, 2);
      alert->runModal();
    });
}

// ---------------------------------------------------------------------------------------------
// Main menu

std::shared_ptr<ui::NSMenu> AppDelegate::buildMainMenu() {
  // One menu line. An empty key means no shortcut, and the modifier is Command unless the row
  // names another, as Duraklat does with Command and Option.
  struct Row {
    const char* title;  // null: separator
    const char* action;
    const char* key;
    ui::NSEventModifierFlags mask = command;
  };
  const ui::NSEventModifierFlags option = ui::NSEventModifierFlag::option, shift = ui::NSEventModifierFlag::shift;
  // Two of these titles also serve as lookup keys: installViewMenu finds its place by "Düzen", and
  // launch finds the machine menu by "Sanal Makine" to set its targets. Changing a title here
  // means changing it there too.
  const std::vector<std::pair<const char*, std::vector<Row>>> menus = {
      {"Tavrin",
       {{"Tavrin Hakkında", "orderFrontStandardAboutPanel:", ""},
        {nullptr, nullptr, nullptr},
        {"Tercihler…", "showPreferences:", ","},
        {"Ağ Yardımcısını Kur…", "installNetHelper:", ""},
        {nullptr, nullptr, nullptr},
        {"Tavrin'u Gizle", "hide:", "h"},
        {nullptr, nullptr, nullptr},
        {"Tavrin'tan Çık", "terminate:", "q"}}},
      {"Dosya",
       {{"Yeni Sanal Makine…", "newVM:", "n"},
        {"Listeyi Yenile", "reload:", "r"},
        {nullptr, nullptr, nullptr},
        {"Pencereyi Kapat", "performClose:", "w"}}},
      {"Düzen",
       {{"Geri Al", "undo:", "z"},
        {nullptr, nullptr, nullptr},
        {"Kes", "cut:", "x"},
        {"Kopyala", "copy:", "c"},
        {"Yapıştır", "paste:", "v"},
        {"Tümünü Seç", "selectAll:", "a"},
        {nullptr, nullptr, nullptr},
        {"Ara", "focusSearch:", "f"}}},
      {"Sanal Makine",
       {{"Başlat", "startVM:", "b"},
        {"Duraklat", "pauseVM:", "p", command | option},
        {"Askıya Al", "suspendVM:", ""},
        {"Durdur", "stopVM:", ""},
        {"Zorla Kapat", "forceStopVM:", ""},
        {"Yeniden Başlat", "restartVM:", ""},
        {nullptr, nullptr, nullptr},
        {"Ayarlar…", "settings:", ";"},
        {"Tavrin Araçlarını Kur / Güncelle", "installTools:", ""},
        {nullptr, nullptr, nullptr},
        {"Anlık Görüntü Yöneticisi…", "snapshots:", "s", command | shift},
        {"Anlık Görüntü Al", "takeSnapshot:", ""},
        {"Anlık Görüntüye Geri Dön…", "revertSnapshot:", ""},
        {nullptr, nullptr, nullptr},
        {"Klonla…", "cloneVM:", "d"},
        {"Sil…", "deleteVM:", ""},
        {nullptr, nullptr, nullptr},
        {"Finder'da Göster", "revealInFinder:", "r", command | shift},
        {"Günlüğü Aç", "openLog:", ""}}},
      {"Pencere",
       {{"Küçült", "performMiniaturize:", "m"},
        {nullptr, nullptr, nullptr},
        {"Kontrol Merkezi", "showControlCenter:", "0"}}},
  };
  auto main = ui::NSMenu::make();
  for (const auto& [title, rows] : menus) {
    auto sub = ui::NSMenu::make(title);
    for (const auto& r : rows) {
      if (!r.title) {
        sub->addItem(ui::NSMenuItem::separatorItem());
        continue;
      }
      auto item = ui::NSMenuItem::make(r.title, r.action, r.key);
      item->keyEquivalentModifierMask = r.mask;
      sub->addItem(item);
    }
    auto top = ui::NSMenuItem::make(title, "", "");
    top->setSubmenu(sub);
    main->addItem(top);
  }
  return main;
}

void AppDelegate::installViewMenu() {
  auto main = ui::NSApplication::shared().mainMenu();
  // Kept apart from buildMainMenu because the items come from the control centre, which is created
  // after the main menu is set. If the menu is already there, a second call adds nothing.
  if (!main || !control_ || main->itemWithTitle("Görünüm")) return;
  auto top = ui::NSMenuItem::make("Görünüm", "", "");
  auto sub = ui::NSMenu::make("Görünüm");
  for (auto& item : control_->viewMenuItems()) sub->addItem(item);
  top->setSubmenu(sub);
  // The menu goes right after "Düzen", or to the end when that title is not found.
  if (auto edit = main->itemWithTitle("Düzen"))
    main->insertItem(top, main->indexOfItem(*edit) + 1);
  else
    main->addItem(top);
}

// ---------------------------------------------------------------------------------------------
// Launch

void AppDelegate::applicationDidFinishLaunching() {
  auto& app = ui::NSApplication::shared();
  iconImage_ = vmbrand::AppIcon::make(1024, 0.25);
  app.setApplicationIconImage(iconImage_);
  app.setMainMenu(buildMainMenu());

  auto demo = env("KELTO_UI_DEMO");
  const kelto::ResourceLocator& resources = options_.services.resources;
  std::string runnerURL = resources.pivla();
  // Stores are tried in order: a demo store, then a non-empty KELTO_STORE_ROOT, then the default
  // folder. An empty KELTO_STORE_ROOT counts as unset. Only the default folder is followed by the
  // Dock application sweep, so a demo or redirected list of machines is not taken for the live
  // ones.
  if (auto store = makeDemoStoreIfRequested(demo, options_.temporaryFolder, options_.pid)) {
    control_ = ControlCenter::make(*store, runnerURL, prefs_, false, options_.services);
  } else if (auto root = env("KELTO_STORE_ROOT"); root && !root->empty()) {
    control_ = ControlCenter::make(kelto::VMStore(*root, nullptr, kelto::VMStore::systemTrash()), runnerURL, prefs_,
                                   false, options_.services);
  } else {
    control_ = ControlCenter::make(kelto::VMStore(kelto::VMStore::defaultRoot(), nullptr, kelto::VMStore::systemTrash()),
                                   runnerURL, prefs_, true, options_.services);
    // Names and URLs are copied here, and the background sweep works on the copies; it touches
    // neither this object nor the control centre.
    std::vector<kelto::VMDockApp::LiveVM> live;
    for (const auto& b : control_->store().list()) live.push_back({b.config.name, b.url});
    auto environment = options_.environment;
    runloop::DispatchQueue::global(base::QoS::utility)->async([live, environment] {
      kelto::VMDockApp::standard(environment).sweep(live, std::nullopt, std::chrono::system_clock::now(), 120);
    });
  }
  control_->windows = windowEntryPoints();
  // The callbacks below are held by objects this delegate owns or outlive the call, so they take a
  // weak pointer; a strong one in control_ would form a cycle.
  std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
  control_->onStateChange = [weak] {
    if (auto self = weak.lock()) self->terminateIfIdle();
  };
  // Machine commands are aimed straight at the control centre; items without an action are passed
  // over. The cast goes through NSWindowDelegate to reach the NSObject base on that path.
  if (auto vmItem = app.mainMenu()->itemWithTitle("Sanal Makine"))
    for (auto& item : vmItem->submenu()->items())
      if (!item->action.empty()) item->target = std::static_pointer_cast<ui::NSObject>(
                                     std::static_pointer_cast<ui::NSWindowDelegate>(control_));
  installViewMenu();
  // Must come before the window decision below, since statusItemShown looks at the status menu
  // created here.
  applyMenuBarPreference();
  shimBridge_ = std::make_unique<WinAppShimBridge>(control_, notifications());
  // When the arguments ask for a particular machine, it is started and neither the control centre
  // is shown nor the application activated from here.
  if (auto request = WinAppShimBridge::startRequest(options_.arguments)) {
    shimBridge_->startVM(request->bundlePath, request->view);
  } else {
    // Without a tray item the window is shown whatever the preference says; otherwise the
    // application would start with nothing on the screen to reach it by.
    if (prefs_->shouldShowControlCenterAtLaunch() || !statusItemShown()) control_->showWindow();
    app.activate();
  }
  runDemoSceneIfRequested();
  // Tests whether the demo variable is set, not whether it has text: an empty value starts no
  // scene but still suppresses the welcome.
  if (!demo && prefs_->shouldShowWelcome(int64_t(control_->store().list().size()))) {
    control_->showWindow();
    control_->newVM();
  }
  autostartVMs(control_, options_.environment);
  autoSnapshots_ = std::make_shared<AutoSnapshotScheduler>(control_);
  autoSnapshots_->start(60);
  // Delivery is asked for on the main queue because the handler opens windows. The returned token
  // is kept so that applicationWillTerminate can remove the observer.
  sendKeysObserver_ = notifications().addObserver(
      vmnetd::SendKeyList::editRequestNotification, std::nullopt, runloop::DispatchQueue::main(),
      [weak](const notify::DistributedNotification&) {
        if (auto self = weak.lock()) self->editSendKeys();
      });
}

void AppDelegate::applyMenuBarPreference() {
  // Both branches compare the preference with what exists now, so repeated calls do nothing once
  // the two agree.
  if (prefs_->showMenuBarIcon() && !statusMenu_) {
    statusMenu_ = StatusMenuController::make(control_, notifications());
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    statusMenu_->onShowControlCenter = [weak] {
      if (auto self = weak.lock()) self->showControlCenter();
    };
    statusMenu_->onPreferences = [weak] {
      if (auto self = weak.lock()) self->showPreferences();
    };
  } else if (!prefs_->showMenuBarIcon() && statusMenu_) {
    statusMenu_.reset();
  }
  applyFileIntegrationPreferences();
}

void AppDelegate::applyFileIntegrationPreferences() {
  auto helper = options_.services.resources.exeHandler();
  // Without the helper no watcher is created, and the preference has no effect here.
  if (prefs_->showExeProgramIcons() && !exeIconWatcher_ && helper) {
    exeIconWatcher_ = kelto::ExeIconWatcher::make(*helper, kelto::ExeIconWatcher::defaultFolders(control_->services().home));
    exeIconWatcher_->start();
  } else if (!prefs_->showExeProgramIcons() && exeIconWatcher_) {
    // The icons are taken away before the watcher is dropped, as dropping it alone is not relied
    // on to do so.
    exeIconWatcher_->stopAndRemoveIcons();
    exeIconWatcher_.reset();
  }
  bool wanted = prefs_->openWindowsFilesWithKelto();
  if (!appliedWindowsFiles_) {
    // The first read only records: a preference already on at launch registers nothing.
    appliedWindowsFiles_ = wanted;
    return;
  }
  // Registration follows a change from off to on. Turning the preference off is just recorded.
  if (*appliedWindowsFiles_ == wanted) return;
  // Recorded before the background work starts, so another call in the meantime sees no change and
  // does not register a second time.
  appliedWindowsFiles_ = wanted;
  if (!wanted) return;
  std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
  runloop::DispatchQueue::global(base::QoS::userInitiated)->async([weak, helper] {
    if (helper && kelto::ExeIconWatcher::makeDefaultHandler(*helper)) return;
    // Failure is handled on the main queue, where the preference and the alert belong. A missing
    // helper takes the same path with its own text.
    runloop::DispatchQueue::main()->async([weak, helper] {
      auto self = weak.lock();
      if (!self) return;
      // Both values go back to off together. If appliedWindowsFiles_ stayed true, switching the
      // preference on again could look like no change and skip the new attempt.
      self->prefs_->setOpenWindowsFilesWithKelto(false);
      self->appliedWindowsFiles_ = false;
      auto alert = ui::NSAlert::make();
      alert->messageText = "Windows dosyaları Tavrin'a bağlanamadı";
      alert->informativeText = helper ? "Varsayılan uygulama ayarlanamadı." : "kelto-exe yardımcısı bulunamadı.";
      alert->runModal();
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Quitting

bool AppDelegate::hasActiveRunners() const {
  // Running, paused and restarting count as active; a runner in another state does not hold the
  // application open.
  if (!control_) return false;
  for (const auto& [path, r] : control_->runners()) {
    auto s = r->state().kind;
    if (s == RunnerProcessState::running || s == RunnerProcessState::paused || s == RunnerProcessState::restarting) return true;
  }
  return false;
}

bool AppDelegate::statusItemShown() const {
  // The preference alone keeps nothing on the screen: a desktop without a tray shows no item.
  return statusMenu_ && statusMenu_->item() && statusMenu_->item()->isInTray();
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
  return kelto::AppPreferences::shouldTerminateAfterLastWindowClosed(hasActiveRunners(), statusItemShown());
}

void AppDelegate::terminateIfIdle() {
  // Called on machine state changes. For example, if the control centre was closed while a machine
  // ran and no tray item is shown, the application quits when that machine stops.
  for (const auto& w : ui::NSApplication::shared().windows())
    if (w->isVisible()) return;
  if (!hasActiveRunners() && !statusItemShown()) ui::NSApplication::shared().terminate();
}

void AppDelegate::handleLaterStart(const std::vector<std::string>& arguments) {
  if (!control_) return;
  // A start request goes to the bridge without raising the control centre. Anything else, or a
  // request that comes before the bridge exists, shows the window.
  if (auto request = WinAppShimBridge::startRequest(arguments); request && shimBridge_) {
    shimBridge_->startVM(request->bundlePath, request->view);
    return;
  }
  showControlCenter();
}

ui::NSApplicationTerminateReply AppDelegate::applicationShouldTerminate() {
  if (!hasActiveRunners()) return ui::NSApplicationTerminateReply::terminateNow;
  auto alert = ui::NSAlert::make();
  alert->messageText = "Çalışan sanal makineler var";
  alert->informativeText =
      "Çıkarsanız bu uygulamanın başlattığı VM'ler kapatılır (NVRAM kaydedilir, Windows temiz kapanmaz).";
  // The order matters: the first button added is the one that means "close the machines and quit"
  // in the test below.
  alert->addButtonWithTitle("VM'leri Kapat ve Çık");
  alert->addButtonWithTitle("Vazgeç");
  // Any answer other than the first button cancels quitting and leaves the runners alone.
  if (alert->runModal() != ui::NSAlertFirstButtonReturn) return ui::NSApplicationTerminateReply::terminateCancel;
  stopAllRunners();
  return ui::NSApplicationTerminateReply::terminateNow;
}

void AppDelegate::stopAllRunners() {
  if (!control_) return;
  for (const auto& [path, r] : control_->runners()) r->stop();
}

void AppDelegate::applicationWillTerminate() {
  // A token of 0 means that no observer was registered, or that it has been removed already, so a
  // repeated call skips this step.
  if (sendKeysObserver_) notifications().removeObserver(sendKeysObserver_);
  sendKeysObserver_ = 0;
  // Clones made in this session get their slow first write done before the process goes.
  davoz::CloneWarmup::waitForBackground(60);
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (!hasVisibleWindows) showControlCenter();
  return true;
}

std::shared_ptr<ui::NSMenu> AppDelegate::applicationDockMenu() {
  if (!control_) return nullptr;
  // Reloaded on each request so that the menu reflects the store as it is now.
  control_->reload();
  // This object is the target, and the three selectors must match the names registered in
  // installActions; with a different name the item would find no handler.
  return control_->dockMenu(std::static_pointer_cast<ui::NSObject>(shared_from_this()), "dockStart:", "dockStop:",
                            "dockShow:");
}

bool AppDelegate::applicationReportException(const std::exception_ptr& error) {
  if (control_) {
    control_->reportFailure("işlem", error);
    return true;
  }
  // Used when the exception does not derive from std::exception: the empty catch below keeps this
  // text.
  std::string message = "bilinmeyen hata";
  try {
    // Rethrowing is how the stored exception is examined. The pointer must not be null, as
    // rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  std::cerr << "kelto: işlem başarısız: " << message << std::endl;
  return true;
}

void AppDelegate::applicationOpenURLs(const std::vector<std::string>& urls) {
  // Returns quietly when nothing among the URLs is a Windows file; a missing helper is reported
  // only when there was something to open.
  auto files = WinAppShimBridge::windowsFiles(urls);
  if (files.empty()) return;
  auto helper = options_.services.resources.exeHandler();
  // Captures nothing, so it can be copied into the background work and called after this function
  // has returned.
  auto fail = [](const std::string& text) {
    auto alert = ui::NSAlert::make();
    alert->messageText = "Windows programı açılamadı";
    alert->informativeText = text;
    alert->runModal();
  };
  if (!helper) {
    fail("kelto-exe yardımcısı uygulama paketinde bulunamadı.");
    return;
  }
  // What forwarding needs from the control centre is gathered here, before the work moves to the
  // background queue, which then uses its own copy.
  auto forwarding = WinAppShimBridge::standardForwarding(*helper, control_->services().home, control_->store().list());
  runloop::DispatchQueue::global(base::QoS::userInitiated)->async([forwarding, files, fail] {
    WinAppShimBridge::forwardWindowsFiles(forwarding, files, [fail](std::optional<std::string> message) {
      if (message) fail(*message);
    });
  });
}

void AppDelegate::showControlCenter() {
  if (control_) control_->showWindow();
  ui::NSApplication::shared().activate();
}

PreferencesContext AppDelegate::preferencesContext() {
  PreferencesContext context;
  context.prefs = prefs_;
  if (control_) context.vmFolder = control_->store().root();
  std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
  // Lets a changed preference take effect at once. The first call already ends with the second,
  // which then finds its state settled, so the repetition is harmless.
  context.onChange = [weak] {
    if (auto self = weak.lock()) {
      self->applyMenuBarPreference();
      self->applyFileIntegrationPreferences();
    }
  };
  // A borrowed pointer: the notification centre must outlive the context.
  context.notifications = &notifications();
  context.environment = options_.environment;
  return context;
}

void AppDelegate::showPreferences() {
  // The entry point is a callable filled in at launch; if it is empty, the application is just
  // brought forward.
  if (control_ && control_->windows.showPreferences) control_->windows.showPreferences(preferencesContext());
  ui::NSApplication::shared().activate();
}

void AppDelegate::editSendKeys() {
  // Preferences are opened first, then the editor. Both the menu action and the notification
  // observed since launch arrive here.
  showPreferences();
  if (control_ && control_->windows.openSendKeysEditor) control_->windows.openSendKeysEditor(preferencesContext());
}

// ---------------------------------------------------------------------------------------------
// Demonstration scenes

void AppDelegate::applyDemoAppearance() {
  if (auto appearance = ui::appearanceFromSetting(env("KELTO_UI_APPEARANCE"))) ui::setAppearance(appearance);
}

void AppDelegate::runDemoSceneIfRequested() {
  auto demo = env("KELTO_UI_DEMO");
  if (!demo || demo->empty()) return;
  applyDemoAppearance();
  std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
  std::string scene = *demo;
  // The scene is built at 0.5 s and the window list is printed at 1.6 s. The clone and delete
  // scenes wait another 0.4 s, about 0.9 s in total, which still leaves them time to appear in the
  // list. Keep that order when changing a delay.
  runloop::DispatchQueue::main()->asyncAfter(0.5, [weak, scene] {
    if (auto self = weak.lock()) self->showDemoScene(scene);
  });
  runloop::DispatchQueue::main()->asyncAfter(1.6, [] {
    std::cout << demoWindowLines() << std::flush;
  });
}

void AppDelegate::showDemoScene(const std::string& scene) {
  if (!control_) return;
  // Scenes are matched by prefix where variants exist, and the full name is passed on so that the
  // next step can tell them apart.
  if (scene.rfind("cc", 0) == 0) {
    showControlCenterScene(scene);
  } else if (scene == "prefs") {
    showPreferences();
  } else if (scene.rfind("sendkeys", 0) == 0) {
    showPreferences();
    if (control_->windows.showSendKeysScene)
      control_->windows.showSendKeysScene(preferencesContext(), scene);
    else
      editSendKeys();
  } else if (scene.rfind("snapmgr", 0) == 0) {
    ui::NSApplication::shared().activate();
    control_->showWindow();
    // The scene picks its machine by name from the store. If no entry has that name, only the
    // control centre is shown.
    std::string target = scene == "snapmgr-empty" ? "Ubuntu 24.04" : "Windows 11";
    for (const auto& [bundle, state] : control_->entriesWithState()) {
      if (bundle.config.name != target) continue;
      if (scene == "snapmgr-running") {
        // The made-up state is set before the snapshot window opens, so that the window opens on a
        // machine that already appears to run.
        control_->demoStates = {{bundle.url, kelto::VMRunner::State::running(1)}};
        control_->updateCards();
      }
      control_->select(bundle.url);
      control_->snapshots();
      if (control_->windows.showSnapshotScene) control_->windows.showSnapshotScene(bundle.url, scene);
      break;
    }
  } else if (scene.rfind("wizard", 0) == 0) {
    auto request = wizardScene(scene);
    // A scene name without a valid page number opens no wizard.
    if (!request) return;
    ui::NSApplication::shared().activate();
    control_->newVM();
    if (control_->windows.showWizardScene) control_->windows.showWizardScene(request->first, request->second);
  } else if (scene == "menu") {
    if (statusMenu_) statusMenu_->item()->click();
  } else if (scene == "splash") {
    auto w = ui::NSWindow::make(CGRect(0, 0, 960, 600),
                                ui::NSWindowStyle::titled | ui::NSWindowStyle::closable | ui::NSWindowStyle::resizable);
    w->setTitle("Windows 11");
    // The window's lifetime is left to its shared pointers; splashDemoWindow_ keeps it alive after
    // this function returns.
    w->isReleasedWhenClosed = false;
    auto splash = vmbrand::BootSplashView::make("Windows 11", "Windows başlatılıyor…");
    w->setContentView(splash);
    w->center();
    w->makeKeyAndOrderFront();
    splashDemoWindow_ = w;
  }
}

// Splits a scene name into a page number and an optional variant. "wizard-3-disk" leaves
// "-3-disk", then "3-disk", and gives {3, "disk"}; "wizard-3" gives {3, ""}; "wizard" alone gives
// nullopt.
std::optional<std::pair<int, std::string>> AppDelegate::wizardScene(const std::string& scene) {
  if (scene.rfind("wizard", 0) != 0) return std::nullopt;
  std::vector<std::string> fields;
  std::string rest = scene.substr(6);
  // At most two fields; empty ones do not count.
  while (!rest.empty() && rest.front() == '-') rest.erase(0, 1);
  if (!rest.empty()) {
    // The leading dashes are gone, so the first field has at least one character and number[0]
    // below is valid. Later dashes stay in the second field: "2-a-b" gives "2" and "a-b".
    auto dash = rest.find('-');
    fields.push_back(rest.substr(0, dash));
    if (dash != std::string::npos) {
      std::string second = rest.substr(dash + 1);
      while (!second.empty() && second.front() == '-') second.erase(0, 1);
      if (!second.empty()) fields.push_back(second);
    }
  }
  if (fields.empty()) return std::nullopt;
  const std::string& number = fields[0];
  size_t digits = number[0] == '+' || number[0] == '-' ? 1 : 0;
  // At most ten characters, digits after an optional sign: this keeps stoll from throwing on text
  // or overflow. A sign alone is refused.
  if (digits == number.size() || number.size() > 10 ||
      !std::all_of(number.begin() + long(digits), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Large numbers are limited, not refused: "99999" becomes 1000.
  int page = int(std::clamp<long long>(std::stoll(number), -1000, 1000));
  return std::pair<int, std::string>{page, fields.size() > 1 ? fields[1] : ""};
}

void AppDelegate::showControlCenterScene(const std::string& scene) {
  applyDemoAppearance();
  control_->showWindow();
  auto entries = control_->entriesWithState();
  // With at least four machines the first two are shown as running and paused; with fewer, states
  // are left as they are.
  if (entries.size() > 3) {
    control_->demoStates = {{entries[0].first.url, kelto::VMRunner::State::running(1)},
                            {entries[1].first.url, kelto::VMRunner::State::paused(2)}};
    control_->updateCards();
  }
  if (scene == "cc-search") control_->setSearchText("win");
  ControlCenter::ViewOverride view;
  view.order = scene == "cc-sort" ? kelto::VMSortOrder::state : kelto::VMSortOrder::name;
  // The plain and search scenes use the full layout; the other control centre scenes are compact.
  view.compact = !(scene == "cc" || scene == "cc-search");
  control_->viewOverride = view;
  control_->refreshList();
  if (!entries.empty() && (scene == "cc-clone" || scene == "cc-delete")) {
    control_->select(entries.back().first.url);
    std::weak_ptr<ControlCenter> weak = control_;
    // Clone and delete act on the selection made just above. The delay gives the window time to
    // settle, and the weak pointer covers a control centre that has gone by then.
    runloop::DispatchQueue::main()->asyncAfter(0.4, [weak, scene] {
      auto c = weak.lock();
      if (!c) return;
      if (scene == "cc-clone")
        c->cloneVM();
      else
        c->deleteVM();
    });
  }
  if (scene == "cc" && entries.size() >= 2)
    if (auto card = control_->card(entries[1].first.url)) card->setHovering(true);
}

// Writes one line per visible window for the demo: number, left, top, width, height, title. Sheets
// and alerts are marked.
std::string AppDelegate::demoWindowLines() {
  auto screens = ui::NSScreen::screens();
  // Frames count y upwards from the bottom of the screen, the output downwards from the top. With
  // a height of 1080, a frame from y 200 to 800 is printed with top 1080 - 800 = 280. With no
  // screen the height is taken as 0.
  const double h = screens.empty() ? 0 : screens.front().frame.height();
  std::ostringstream out;
  auto line = [&](int number, CGRect f, bool sheet, const std::string& title) {
    out << "DEMO_WINDOW=" << number << " " << int64_t(f.minX()) << " " << int64_t(h - f.maxY()) << " "
        << int64_t(f.width()) << " " << int64_t(f.height()) << " " << (sheet ? "[sheet] " : "") << title << "\n";
  };
  // Reports whether a line was written, so the caller goes on to a sheet or alert only for a
  // visible window.
  auto window = [&](const ui::NSWindow& w, bool sheet) {
    if (!w.isVisible()) return false;
    line(w.windowNumber(), w.frame(), sheet, w.title());
    return true;
  };
  // An alert shown as a sheet is a sheet of its window too.
  auto alert = [&](const ui::NSWindow& w) {
    if (auto a = ui::alertSheetOf(w)) line(a->windowNumber, a->frame, true, a->title);
  };
  for (const auto& w : ui::NSWindow::orderedWindows()) {
    // Sheets are skipped in the outer loop because they are printed right after the window they
    // belong to; otherwise they would appear twice.
    if (w->isSheet() || !window(*w, false)) continue;
    if (auto sheet = w->attachedSheet(); sheet && window(*sheet, true)) alert(*sheet);
    alert(*w);
  }
  return out.str();
}

}  // namespace tavrin
