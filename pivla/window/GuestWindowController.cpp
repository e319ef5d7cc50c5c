/*
 * Runs the guest's window: it builds the content, toolbar and menus around a guest view, sizes the
 * window for the chosen view mode, and answers menu commands and window events. Menu items carry
 * selectors whose handlers are set in installActions(), while validate() decides whether each item
 * is enabled and what it shows. Parts of the run such as suspend, pause and seamless mode are
 * reached through hooks(), where a part may be absent and must be tested before use. The wanted
 * view mode is kept apart from the window's real full screen state, and applyViewMode() brings the
 * two together with help from WindowResolution. Objects are created through make(), since init()
 * needs a shared owner to exist.
 */
#include "pivla/window/GuestWindowController.h"
#include "base/Log.h"
#include "pivla/window/GuestWindow.h"

#include "pivla/window/VMOverlayCoordinator.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <cstring>
#include <ctime>

#include "base/PathRules.h"
#include "core/runner-control/GuestIPC.h"
#include "pivla/window/BootSplashController.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/SendKeysMenu.h"
#include "pivla/window/SymbolImage.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/graphics/ImageIO.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Sound.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/workspace/Workspace.h"
#include "vmm/display/policies/DisplayFit.h"
#include "vmm/display/policies/DisplayQuality.h"
#include "vmm/display/policies/ViewSettingsKey.h"
#include "VMBrand/FolderReveal.h"

namespace pivla {


namespace {

namespace Flag = ui::NSEventModifierFlag;

// Shared by the power off command and by shutdownGuest() when no SIGTERM handler is installed, as
// both then stop the VM in the same way.
constexpr const char* kPowerOffMessage = "VM kapatılsın mı?";
constexpr const char* kPowerOffInfo =
    "DAVoz'te ACPI güç düğmesi henüz yok: VM durdurulur (Windows temiz kapanmaz). Temiz kapanış için Windows "
    "içinden Başlat → Kapat'ı kullanın. NVRAM kaydedilir.";

// Text after the last slash: "/vm/a.iso" gives "a.iso", a name without a slash comes back whole,
// and a path ending in a slash gives an empty string.
std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat does not follow links, so a link whose target is gone still counts as existing. A
// screenshot name taken by such a link is therefore passed over.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // Dots stand between hours, minutes and seconds because the stamp goes into a file name. The
  // text is 19 characters for a four-digit year, well within the buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &tm);
  return buf;
}

// The default modifier is Command, so an item needing more must name Command again along with the
// others, as Flag::option | Flag::command does.
std::shared_ptr<ui::NSMenuItem> item(const std::string& title, const ui::Selector& action,
                                     const std::string& key = {}, ui::NSEventModifierFlags mods = Flag::command) {
  auto i = ui::NSMenuItem::make(title, action, key);
  i->keyEquivalentModifierMask = mods;
  return i;
}

std::shared_ptr<ui::NSMenuItem> withSymbol(std::shared_ptr<ui::NSMenuItem> i, const std::string& symbol) {
  i->image = symbolImage(symbol);
  return i;
}

// Returns the submenu, not the top item, so that a caller can go on using it: buildMainMenu()
// hands the one for windows to the application.
std::shared_ptr<ui::NSMenu> addMenu(const std::string& title, const std::vector<std::shared_ptr<ui::NSMenuItem>>& items,
                                    ui::NSMenu& main) {
  auto top = ui::NSMenuItem::make(title);
  auto sub = ui::NSMenu::make(title);
  for (auto& i : items) sub->addItem(i);
  top->setSubmenu(sub);
  main.addItem(top);
  return sub;
}

}  // namespace

namespace {

// Every part absent: a window made without the run's hooks.
const GuestWindowHooks& noHooks() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const GuestWindowHooks* none = new GuestWindowHooks();
  return *none;
}

}  // namespace

// The reference points into info.hooks or at the shared empty set, so callers need no null test
// for the set itself, only for the parts in it.
const GuestWindowHooks& GuestWindowController::hooks() const { return info.hooks ? *info.hooks : noHooks(); }

const GuestWindowHooks& GuestWindowController::hooksOf(const std::shared_ptr<GuestWindowController>& controller) {
  return controller ? controller->hooks() : noHooks();
}

std::shared_ptr<notify::DistributedNotificationCenter> GuestWindowController::distributedCenter(
    const GuestWindowHooks& hooks) {
  // A centre supplied with the hooks wins. Otherwise the process's own is wrapped with a deleter
  // that does nothing, because the returned pointer does not own it.
  if (hooks.distributed) return hooks.distributed;
  // The process's centre lives as long as the process.
  return std::shared_ptr<notify::DistributedNotificationCenter>(&notify::DistributedNotificationCenter::defaultCenter(),
                                                                [](notify::DistributedNotificationCenter*) {});
}

std::shared_ptr<workspace::Workspace> GuestWindowController::workspace() const {
  return hooks().workspace ? hooks().workspace : workspace::Workspace::shared();
}

bool GuestWindowController::macShortcutsPreference() { return GuestPrefs::macShortcuts(); }

std::shared_ptr<GuestWindowController> GuestWindowController::make(std::shared_ptr<ui::NSWindow> window,
                                                                   std::shared_ptr<GuestView> view,
                                                                   GuestWindow::Info info) {
  auto c = std::shared_ptr<GuestWindowController>(new GuestWindowController());
  c->win = std::move(window);
  c->view = std::move(view);
  c->info = std::move(info);
  // init() runs after the shared pointer exists, since it calls shared_from_this() for the
  // delegate, the menu targets and the weak references. In the constructor that call would throw.
  c->init();
  return c;
}

void GuestWindowController::init() {
  const WindowSettings& settings = info.settings;
  // Without settings from the run the window makes and owns its own, so that displaySettings() has
  // something to give.
  if (!info.displaySettings) ownSettings_ = std::make_unique<DisplaySettings>(settings.display);
  // A window given no cursor makes its own, with the run's seamless windows as the run's cursor has them.
  if (!info.cursor) info.cursor = std::make_shared<GuestCursor>(info.hooks ? info.hooks->seamlessPointer : nullptr);
  activity_ = GuestActivityMonitor::make(info.vcpus, GuestActivityMonitor::processSources());
  key_ = settings.display.viewKey;
  // The saved mode, then the start view asked for; a window that opens for seamless mode does
  // not go full screen first.
  mode = GuestPrefs::initialViewMode(GuestPrefs::viewMode(key_).value_or(ViewMode::fit), settings.startView,
                                     GuestPrefs::rememberedCoherence(key_));
  resolution = std::make_unique<WindowResolution>(*this,
                                                  settings.autoResolution,
                                                  hooks().suspend && hooks().suspend->resumedFromImage(),
                                                  std::nullopt);
  // A resumed VM's display state overrides both the saved mode and the start view. Any state that
  // is neither actual nor fit becomes full screen.
  if (auto state = hooks().suspend ? hooks().suspend->resumedDisplayState() : std::nullopt) {
    mode = state->mode == davoz::SuspendDisplayState::Mode::actual ? ViewMode::actual
           : state->mode == davoz::SuspendDisplayState::Mode::fit  ? ViewMode::fit
                                                                   : ViewMode::full;
    resolution->restored = state;
  }

  // The content: the guest view, the status bar (hidden until updateStatusBar) and later the
  // banners.
  std::weak_ptr<GuestWindowController> self = std::static_pointer_cast<GuestWindowController>(shared_from_this());
  auto bar = GuestStatusBar::make(self, GuestDevices::make(settings.devices, hooks().netd), activity_,
                                  &hooks());
  auto contentFrame = win->contentView() ? win->contentView()->frame() : view->frame();
  content = GuestContentView::make(CGRect(0, 0, contentFrame.width(), contentFrame.height()), view, bar);
  content->install(*win);
  // Besides bringing the window's events here, being the delegate is how the control commands find
  // this controller.
  win->setDelegate(std::static_pointer_cast<ui::NSWindowDelegate>(shared_from_this()));
  std::string title = info.name;
  if (settings.disposable) title += " — Deneme modu";
  win->setTitle(title);
  win->setCollectionBehavior(win->collectionBehavior() | ui::NSWindowCollection::fullScreenPrimary);

  std::weak_ptr<GuestWindowController> weak =
      std::static_pointer_cast<GuestWindowController>(shared_from_this());
  // A new guest size refits the window in the present mode. Passing false keeps this from being
  // saved as a choice of the person and from dropping pending restores. The weak reference matters
  // because the controller holds the view that stores this handler.
  view->onGuestSizeChange = [weak](int, int) {
    if (auto c = weak.lock()) c->applyViewMode(false);
  };
  auto& center = notify::NotificationCenter::defaultCenter();
  // The same notification is posted by GuestWindowControl::setContentSize(), so a resize by
  // command ends up here just as a drag does.
  observers_.push_back(center.addObserver(ui::NSWindowDidEndLiveResizeNotification, win.get(), nullptr,
                                          [weak](const notify::Notification&) {
                                            if (auto c = weak.lock()) c->resolution->liveResizeEnded();
                                          }));
  observers_.push_back(center.addObserver(ui::NSWindowDidChangeBackingPropertiesNotification, win.get(), nullptr,
                                          [weak](const notify::Notification& n) {
                                            if (auto c = weak.lock()) c->resolution->backingChanged(n.userInfo);
                                          }));
  toast = CaptureToast::make();
  toast->install(view);
  // The toast is placed by hand after each resize of the view; the weak reference keeps the view
  // from owning it.
  view->followResizes([weakToast = std::weak_ptr<CaptureToast>(toast)] {
    if (auto t = weakToast.lock()) t->place();
  });
  view->onCaptureChange = [weak](bool captured) {
    auto c = weak.lock();
    if (!c) return;
    if (captured) {
      c->toast->show("Bırakmak için", "cursorarrow.rays", {"⌃", "⌥"}, 2.5, false);
    } else {
      c->toast->hide();
    }
  };
  // The handlers are in place before the menu and toolbar that send these selectors are built.
  installActions();
  ui::NSApplication::shared().setMainMenu(buildMainMenu());
  toolbar = GuestToolbar::make(self, activity_);
  toolbar->attach(win, "Çalışıyor");
  // The toolbar exists on the window only after attach(), so the saved preference is applied here
  // and not earlier.
  if (!GuestPrefs::toolbarShown()) win->toolbar()->setVisible(false);
  updateStatusBar();
  VMOverlayCoordinator::install(*this);
}

void GuestWindowController::updateStatusBar(std::optional<bool> fullScreen) {
  // A caller may state the full screen condition itself; otherwise it is read from the window's
  // style.
  const bool full = fullScreen.value_or(isFullScreen());
  const bool shown = GuestPrefs::statusBar() && !full;
  // Nothing is laid out again unless a value changes. The bar stops being active when hidden, and
  // updateMonitoring() is told after isActive is set because it has to see the new value.
  if (shown != content->barShown) {
    content->barShown = shown;
    content->bar->setHidden(!shown);
    content->bar->isActive = shown;
    content->bar->updateMonitoring();
    content->bar->refreshDevices();
    content->layoutViews();
  }
  // Space for banners is set aside only in a window. In full screen the flag is off and the views
  // are laid out without the strip.
  if (content->reserveBanners != !full) {
    content->reserveBanners = !full;
    content->layoutViews();
  }
}

// Takes the guest picture's size and adds the chrome around it: a picture 600 high with 24 of
// chrome makes content 624 high. With keepTop the top edge stays, otherwise the bottom one does,
// which suits the fit mode because it centres the window afterwards.
void GuestWindowController::setContentSize(CGSize guest, bool keepTop) {
  const CGSize size{guest.width, guest.height + content->chromeHeight()};
  const CGRect current = win->contentRectForFrameRect(win->frame());
  const double y = keepTop ? current.minY() + current.height() - size.height : current.minY();
  win->setFrame(win->frameRectForContentRect(CGRect(current.minX(), y, size.width, size.height)));
  content->setFrame(CGRect(0, 0, size.width, size.height));
}

// The returned function holds the observer and the splash slot, not the controller, so it neither
// keeps the window alive nor depends on it. The slot is read at each frame, which lets a splash
// set or removed later take effect without a new watcher.
FrameWatcher GuestWindowController::frameWatcher() const {
  std::shared_ptr<FrameObserver> extra = hooks().frames;
  return [extra, slot = splashSlot_](std::span<const uint8_t> pixels, int width, int height) {
    if (extra) extra->observeFrame(pixels, width, height);
    if (auto splash = slot->get()) splash->observeFrame(pixels, width, height);
  };
}

// MARK: view modes

GuestWindowController::~GuestWindowController() {
  // The centre outlives this object, so each observer registered in init() is taken out here.
  for (auto token : observers_) notify::NotificationCenter::defaultCenter().removeObserver(token);
}

// True for resetRestore means the person chose the mode: it is saved and older restores are
// dropped. False means the window only has to be fitted again, after a guest size change or a
// status bar toggle.
void GuestWindowController::applyViewMode(bool resetRestore) {
  if (resetRestore) {
    GuestPrefs::setViewMode(mode, key_);
    resolution->forgetRestores();
  }
  const bool full = isFullScreen();
  // The last mode used in a window is noted only outside full screen, so it never holds full.
  if (mode != ViewMode::full && !full) lastWindowMode = mode;
  // A restore that is still due sets the window itself and takes precedence over the mode.
  // Computing a size afterwards would undo it.
  if (resolution->restoreAfterFullScreen() || resolution->restoreSuspendedWindow()) return;
  switch (mode) {
    case ViewMode::full:
      // Toggling while already in full screen would leave it, hence the early return. The request
      // is noted before the toggle so that WindowResolution knows of it when the window's events
      // arrive.
      if (full) return;
      resolution->noteFullScreenRequest(resetRestore);
      win->toggleFullScreen();
      return;
    case ViewMode::fit: {
      if (full) return;
      // A window that is on no screen is measured against the main one; with no screen at all the
      // size stays as it is.
      auto screen = win->screen();
      if (!screen) screen = ui::NSScreen::mainScreen();
      if (!screen) return;
      const CGRect frame = win->frame();
      // The title bar's height is the frame less its content. With 800 points visible, a title bar
      // of 28 and chrome of 24, the picture may be at most 748 high.
      const double titleBar = frame.height() - win->contentRectForFrameRect(frame).height();
      const CGSize available{screen->visibleFrame.width(),
                             screen->visibleFrame.height() - titleBar - content->chromeHeight()};
      double backing = win->backingScaleFactor();
      if (!(backing > 0)) backing = 1;
      setContentSize(davoz::DisplayFit::fitSize(view->guestW, view->guestH, backing, available), false);
      // The size was just worked out afresh, so the growth that growWindowForBanners() goes on
      // from is set to the strip's present height. It is never negative.
      bannerGrowth.grown = std::max(0.0, content->bannerReserve());
      win->center();
      return;
    }
    case ViewMode::actual: {
      if (full) return;
      double backing = win->backingScaleFactor();
      if (!(backing > 0)) backing = 1;
      // The picture is divided by the quality setting's scale: a guest 1920 wide at scale 2 takes
      // 960 points. A scale of zero or less counts as 1, which keeps the division below from
      // failing.
      double scale = displaySettings().quality().guestScale(backing);
      if (!(scale > 0)) scale = 1;
      setContentSize(CGSize{view->guestW / scale, view->guestH / scale}, true);
      bannerGrowth.grown = std::max(0.0, content->bannerReserve());
      return;
    }
  }
}

void GuestWindowController::setViewMode(ViewMode newMode) {
  // Seamless mode is ended first, since a view mode applies to the ordinary window. Using seamless
  // without a test relies on coherenceActive() being true only when that part is present.
  if (hooks().coherenceActive()) hooks().seamless->stop();
  mode = newMode;
  // Leaving full screen comes before applyViewMode(), which does not size the window for fit or
  // actual while the full screen style is set. The chosen mode is stored and saved either way.
  if (newMode != ViewMode::full && isFullScreen()) win->toggleFullScreen();
  applyViewMode(true);
}

// The style mask tells what the window is; the mode field tells only what is wanted. The two can
// differ, for example after the full screen menu command, which toggles the window without
// changing mode.
bool GuestWindowController::isFullScreen() const {
  return (win->styleMask() & ui::NSWindowStyle::fullScreen) != 0;
}

void GuestWindowController::setFullScreen(bool on) {
  if (on != isFullScreen()) win->toggleFullScreen();
}

void GuestWindowController::show() {
  win->makeKeyAndOrderFront();
  ui::NSApplication::shared().activate();
}

void GuestWindowController::hide() {
  // Capture is let go before the window disappears, or the keyboard and pointer would stay tied to
  // a view nobody can see.
  view->setCaptured(false);
  win->orderOut();
}

// MARK: closing and questions

bool GuestWindowController::confirm(const std::string& message, const std::string& informative,
                                    const std::string& button) {
  // The pointer and keys are given back to the host first, so that the person can answer. The call
  // blocks until then, and only the first button counts as yes.
  view->setCaptured(false);
  auto alert = ui::NSAlert::make();
  alert->messageText = message;
  alert->informativeText = informative;
  alert->addButtonWithTitle(button);
  alert->addButtonWithTitle("Vazgeç");
  return alert->runModal() == ui::NSAlertFirstButtonReturn;
}

bool GuestWindowController::windowShouldClose(ui::NSWindow&) {
  closeRequested();
  // The toolkit is always refused. What closing means is decided in closeRequested(), and a stop
  // happens through the process's exit instead of through the window.
  return false;
}

void GuestWindowController::closeRequested() {
  // Here closing shuts down without a question. The handler must be installed: without one SIGTERM
  // would by default end the process at once. A shutdown setting with no handler therefore falls
  // through to shutdownGuest(), which asks first.
  if (info.onClose == WindowCloseAction::shutdown && hooks().sigtermInstalled) {
    view->setCaptured(false);
    win->setSubtitle("Kapatılıyor…");
    ::kill(::getpid(), SIGTERM);
    return;
  }
  if (info.onClose == WindowCloseAction::forceStop) {
    info.exit->exit(0);
    return;
  }
  if (info.onClose == WindowCloseAction::keepRunning) {
    view->setCaptured(false);
    ui::NSApplication::shared().hide();
    return;
  }
  // Where the board has the power button, closing asks the guest to shut down, as Kapat does:
  // saying that there is none would be false.
  shutdownGuest();
}

void GuestWindowController::windowDidResignKey(ui::NSWindow&) {
  // Keys held when the focus leaves would stay down in the guest: nothing will release them.
  view->releaseHeldKeys();
  view->setCaptured(false);
}

void GuestWindowController::growWindowForBanners() {
  // The banners are laid out before the strip is measured and before the early return, so they are
  // placed correctly even when the frame must not change.
  content->layoutViews();
  const double reserve = content->bannerReserve();
  // While the person drags the frame the strip lies over the picture instead.
  if (isFullScreen() || win->inLiveResize()) return;
  CGRect visible;
  if (auto screen = win->screen()) {
    visible = screen->visibleFrame;
  } else if (auto main = ui::NSScreen::mainScreen()) {
    visible = main->visibleFrame;
  }
  // The growth object compares the wanted strip with what it has already added and returns a frame
  // only when the window has to change. If no screen was found the visible area passed in is
  // empty.
  auto frame = bannerGrowth.update(reserve, win->frame(), visible, true);
  if (!frame) return;
  win->setFrame(*frame, true);
  base::logInfo(base::LogTag::band, base::format("şerit %d pt: pencere %dx%d, konuk görünümü %dx%d", int(reserve),
               int(frame->width()), int(frame->height()), int(view->frame().width()), int(view->frame().height())));
}

// The full screen events go on to WindowResolution, failures included, so that a transition which
// was begun also has an end when the window system refuses it.
void GuestWindowController::windowWillEnterFullScreen(ui::NSWindow&) { resolution->willEnterFullScreen(); }
void GuestWindowController::windowDidEnterFullScreen(ui::NSWindow&) { resolution->didEnterFullScreen(); }
void GuestWindowController::windowDidFailToEnterFullScreen(ui::NSWindow&) {
  resolution->didFailToEnterFullScreen();
}
void GuestWindowController::windowWillExitFullScreen(ui::NSWindow&) { resolution->willExitFullScreen(); }
void GuestWindowController::windowDidExitFullScreen(ui::NSWindow&) { resolution->didExitFullScreen(); }
void GuestWindowController::windowDidFailToExitFullScreen(ui::NSWindow&) {
  resolution->didFailToExitFullScreen();
}

// MARK: keys

void GuestWindowController::sendCombo(const std::vector<uint16_t>& codes) {
  std::vector<std::pair<uint16_t, bool>> events;
  for (uint16_t c : codes) events.push_back({c, true});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) events.push_back({*it, false});
  std::weak_ptr<GuestView> weak = view;
  for (size_t k = 0; k < events.size(); ++k) {
    const uint16_t code = events[k].first;
    const bool down = events[k].second;
    runloop::DispatchQueue::main()->asyncAfter(0.040 * double(k), [weak, code, down] {
      if (auto v = weak.lock()) v->sendKey(code, down);
    });
  }
}

void GuestWindowController::ctrlAltDel() {
  // Left Ctrl, Left Alt, Delete.
  sendCombo({29, 56, 111});
}

// MARK: screenshots

std::shared_ptr<const graphics::CGImage> GuestWindowController::screenshot() const {
  return view->picture();
}

// Encodes and writes on the calling thread. False covers a missing picture, a failed encoding and
// a failed write alike. The folder is not created, unlike in takeScreenshot().
bool GuestWindowController::writeScreenshot(const std::string& path) const {
  auto image = screenshot();
  if (!image) return false;
  auto png = encodePNG(*image);
  return png && writeFileReplacing(path, *png);
}

std::string GuestWindowController::screenshotPath(const std::string& folder, const std::string& vmName,
                                                  const std::string& stamp,
                                                  const std::function<bool(const std::string&)>& exists) {
  std::string name = vmName;
  for (char& ch : name) {
    // A slash would split the path and a colon is replaced along with it: the VM name "Win/11"
    // becomes "Win-11".
    if (ch == '/' || ch == ':') ch = '-';
  }
  const std::string base = folder + "/" + name + " Ekran Görüntüsü " + stamp;
  std::string path = base + ".png";
  // Numbering starts at 2: if the plain name is taken the next tries end in " (2).png" and "
  // (3).png". The existence test is passed in, so the naming itself does not touch the disk.
  for (int n = 2; exists(path); ++n) path = base + " (" + std::to_string(n) + ").png";
  return path;
}

std::string GuestWindowController::screenshotFolder() {
  if (auto desktop = workspace::Workspace::desktopDirectory()) return *desktop;
  return base::paths::homeFolder() + "/Desktop";
}

void GuestWindowController::takeScreenshot() {
  // The picture is fetched here, at the moment of the command. Encoding and writing then run on a
  // background queue so that a large picture does not hold up the window.
  auto image = screenshot();
  if (!image) {
    ui::NSBeep();
    return;
  }
  const std::string folder = screenshotFolder();
  const std::string path = screenshotPath(folder, info.name, localStamp(), fileExists);
  std::weak_ptr<GuestWindowController> weak = std::static_pointer_cast<GuestWindowController>(shared_from_this());
  runloop::DispatchQueue::global(base::QoS::userInitiated)->async([image, folder, path, weak] {
    // The desktop the session names may not have been made yet (a fresh account, a minimal
    // desktop); the picture goes there all the same.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto png = encodePNG(*image);
    // The checks run left to right and stop at the first failure, so nothing is written unless the
    // folder is there and the encoding worked. An existing folder is no error for
    // create_directories.
    const bool ok = !ec && std::filesystem::is_directory(folder, ec) && png && writeFileReplacing(path, *png);
    // The sound and the toast belong to the window, so the result goes back to the main queue. If
    // the window has gone by then the file still stands and nothing is reported.
    runloop::DispatchQueue::main()->async([weak, ok] {
      auto c = weak.lock();
      if (!c) return;
      if (ok) {
        if (auto tink = ui::NSSound::soundNamed("Tink")) tink->play();
        c->toast->show("Ekran görüntüsü Masaüstü'ne kaydedildi", "camera", {}, 2, false);
      } else {
        c->toast->show("Ekran görüntüsü kaydedilemedi", "exclamationmark.triangle", {}, 3, false);
      }
    });
  });
}

// MARK: menus

std::vector<std::shared_ptr<ui::NSMenuItem>> GuestWindowController::cdMenuItems() {
  std::vector<std::shared_ptr<ui::NSMenuItem>> items;
  for (size_t i = 0; i < info.isoPaths.size(); ++i) {
    auto it = ui::NSMenuItem::make("CD/DVD " + std::to_string(i + 1) + ": " + baseName(info.isoPaths[i]));
    it->setEnabled(false);
    items.push_back(it);
  }
  if (items.empty()) {
    auto none = ui::NSMenuItem::make("Takılı ISO yok");
    none->setEnabled(false);
    items.push_back(none);
  }
  items.push_back(ui::NSMenuItem::separatorItem());
  auto change = ui::NSMenuItem::make("Yapılandırmada Değiştir…", "openConfiguration:");
  change->target = shared_from_this();
  items.push_back(change);
  auto later = ui::NSMenuItem::make("Değişiklik VM kapalıyken uygulanır");
  later->setEnabled(false);
  items.push_back(later);
  return items;
}

std::shared_ptr<ui::NSMenu> GuestWindowController::buildMainMenu() {
  auto main = ui::NSMenu::make("Ana Menü");
  auto self = shared_from_this();
  // Marks an item as this controller's. Items left without a target, such as those for hiding the
  // application, are for the application object to answer.
  auto mine = [&](std::shared_ptr<ui::NSMenuItem> i) {
    i->target = self;
    return i;
  };
  const std::string& name = info.name;
  addMenu(name,
          {item(name + " Hakkında", "orderFrontStandardAboutPanel:"), ui::NSMenuItem::separatorItem(),
           item(name + " Uygulamasını Gizle", "hide:", "h"),
           item("Diğerlerini Gizle", "hideOtherApplications:", "h", Flag::option | Flag::command),
           item("Tümünü Göster", "unhideAllApplications:"), ui::NSMenuItem::separatorItem(),
           mine(item(name + " VM'sini Kapat", "powerOff:", "q"))},
          *main);
  auto start = ui::NSMenuItem::make("Başlat");
  start->toolTip = "Sanal makine zaten çalışıyor";
  start->setEnabled(false);
  addMenu("Eylemler",
          {start,
           withSymbol(mine(item("Duraklat", "togglePauseGuest:", "p", Flag::option | Flag::command)), "pause.fill"),
           withSymbol(mine(item("Askıya Al", "suspendGuest:")), "moon.zzz"), ui::NSMenuItem::separatorItem(),
           withSymbol(mine(item("Kapat", "shutdownGuest:")), "power"),
           withSymbol(mine(item("Yeniden Başlat", "reboot:")), "arrow.clockwise"),
           withSymbol(mine(item("Zorla Kapat", "powerOff:")), "xmark.octagon"), ui::NSMenuItem::separatorItem(),
           withSymbol(mine(item("Tavrin Araçlarını Kur / Güncelle…", "installGuestTools:")), "wrench.and.screwdriver"),
           ui::NSMenuItem::separatorItem(),
           mine(item("Ctrl+Alt+Del Gönder", "ctrlAltDel:", "\x08", Flag::option | Flag::command)),
           withSymbol(mine(item("Ekran Görüntüsü Al", "takeScreenshot:", "s", Flag::shift | Flag::command)), "camera"),
           withSymbol(mine(item("Güncellemeden Önce Yedek Al", "updateGuardSnapshot:")), "clock.arrow.circlepath"),
           withSymbol(mine(item("Değişiklikleri Kapanışta Sakla (Deneme Modu)", "toggleDisposableKeep:")),
                      "tray.and.arrow.down"),
           ui::NSMenuItem::separatorItem(),
           withSymbol(mine(item("Yapılandırma…", "openConfiguration:", ";")), "gearshape")},
          *main);
  auto cd = withSymbol(ui::NSMenuItem::make("CD/DVD"), "opticaldisc");
  auto cdMenu = ui::NSMenu::make("CD/DVD");
  for (auto& i : cdMenuItems()) cdMenu->addItem(i);
  cd->setSubmenu(cdMenu);
  auto sendKeys = withSymbol(ui::NSMenuItem::make("Klavye Kısayolu Gönder"), "keyboard");
  auto sendKeysMenu = ui::NSMenu::make("Klavye Kısayolu Gönder");
  sendKeys->setSubmenu(sendKeysMenu);
  // The filler is kept in a member because the menu must still be filled when it is opened, long
  // after this function has returned.
  menuFillers_.push_back(SendKeysMenuFiller::install(
      sendKeysMenu, std::static_pointer_cast<GuestWindowController>(self), false));
  addMenu("Aygıtlar",
          {cd, withSymbol(mine(item("Ağ Durumu…", "showNetworkStatus:")), "network"), ui::NSMenuItem::separatorItem(),
           sendKeys, mine(item("Mac kısayollarını Windows'a çevir", "toggleMacShortcuts:"))},
          *main);
  std::vector<std::shared_ptr<ui::NSMenuItem>> viewItems{
      mine(item("Pencere", "fitToScreen:", "9")),
      mine(item("Tam Ekran", "fullScreen:", "f", Flag::control | Flag::command)),
      mine(item("Gerçek Boyut (Retina 1:1)", "actualSize:", "0")),
      withSymbol(mine(item("Kesintisiz", "toggleCoherence:", "c", Flag::control | Flag::command)),
                 "macwindow.on.rectangle")};
  viewItems.push_back(ui::NSMenuItem::separatorItem());
  viewItems.push_back(mine(item("Araç Çubuğunu Gizle", "toggleGuestToolbar:", "t", Flag::option | Flag::command)));
  viewItems.push_back(mine(item("Durum Çubuğunu Gizle", "toggleStatusBar:", "s", Flag::option | Flag::command)));
  addMenu("Görünüm", viewItems, *main);
  auto apps = ui::NSMenuItem::make("Windows Uygulamaları");
  apps->setSubmenu(ui::NSMenu::make("Windows Uygulamaları"));
  main->addItem(apps);
  auto windows = addMenu("Pencere",
                         {mine(item("Küçült", "minimizeActive:", "m")), mine(item("Büyüt/Küçült", "zoomActive:")),
                          ui::NSMenuItem::separatorItem(), mine(item("Pencereyi Göster", "showVMWindow:")),
                          item("Tümünü Öne Getir", "arrangeInFront:")},
                         *main);
  auto& app = ui::NSApplication::shared();
  app.windowsMenu = windows;
  // The about panel is this application's; hiding, showing and bringing all to the front are
  // the application object's own.
  if (!app.respondsToSelector("orderFrontStandardAboutPanel:"))
    app.setActionHandler("orderFrontStandardAboutPanel:", [name](ui::NSObject*) {
      auto alert = ui::NSAlert::make();
      alert->messageText = name;
      alert->runModal();
    });
  addMenu("Yardım",
          {withSymbol(mine(item("Klavye Kısayolları", "showKeyboardHelp:", "?")), "keyboard"),
           withSymbol(mine(item("Kesintisiz Mod Tanıtımı…", "showCoherenceIntro:")), "macwindow.on.rectangle")},
          *main);
  return main;
}

// The result says whether the item is enabled; title, picture and tick are updated on the way. An
// action with no case here falls through to enabled, and a submenu's parent, having no action, is
// enabled too.
bool GuestWindowController::validate(ui::NSMenuItem& it) {
  const auto& a = it.action;
  if (a.empty()) return true;
  auto on = [&](bool v) { it.state = v ? ui::NSControlStateValue::on : ui::NSControlStateValue::off; };
  if (a == "takeScreenshot:") return screenshot() != nullptr;
  const bool disposable = disposableSessionDirectory().has_value();
  // Seamless mode counts as well as a hidden window, because the person may want the ordinary
  // window back while the guest's own are on screen.
  if (a == "showVMWindow:") return !win->isVisible() || hooks().coherenceActive();
  if (a == "suspendGuest:") return !disposable && hooks().suspend && hooks().suspend->available();
  if (a == "updateGuardSnapshot:") {
    // Where none can be made the item says why.
    const auto why = hooks().updateGuard ? hooks().updateGuard->backupUnavailable() : std::nullopt;
    it.toolTip = why.value_or("");
    return !disposable && !why;
  }
  if (a == "toggleDisposableKeep:") {
    it.isHidden = !disposable;
    // The path is dereferenced only behind the test for a disposable session, the one case in
    // which keepMarkerPath() has a value.
    on(disposable && fileExists(*keepMarkerPath()));
    return disposable;
  }
  if (a == "revealDisk:") {
    const auto& disk = content->bar->devices.diskPath;
    return disk && fileExists(*disk);
  }
  if (a == "toggleGuestToolbar:") {
    auto t = win->toolbar();
    it.title = t && t->isVisible() ? "Araç Çubuğunu Gizle" : "Araç Çubuğunu Göster";
    return t && !isFullScreen();
  }
  if (a == "toggleStatusBar:") {
    it.title = GuestPrefs::statusBar() ? "Durum Çubuğunu Gizle" : "Durum Çubuğunu Göster";
    return !isFullScreen();
  }
  // These four items only get their tick here and stay enabled. Full screen is ticked from the
  // window's real state, not from the wanted mode.
  if (a == "actualSize:") on(mode == ViewMode::actual);
  if (a == "fitToScreen:") on(mode == ViewMode::fit);
  if (a == "fullScreen:") on(isFullScreen());
  if (a == "toggleMacShortcuts:") on(GuestPrefs::macShortcuts());
  if (a == "toggleCoherence:") {
    const bool active = hooks().coherenceActive();
    on(active);
    // Seamless mode can be left whatever the agent says, even if its version is no longer known.
    // Starting it needs a known version above 3, so 3 is refused and 4 accepted.
    if (active) return true;
    auto version = hooks().agentVersion();
    return version && *version > 3;
  }
  if (a == "togglePauseGuest:") {
    const bool paused = hooks().paused();
    it.title = paused ? "Sürdür" : "Duraklat";
    it.image = symbolImage(paused ? "play.fill" : "pause.fill");
    if (!hooks().pause) return false;
    // A paused guest can be resumed even when pausing is not available at that moment; otherwise
    // it would be stuck.
    return paused || hooks().pause->available();
  }
  return true;
}

std::optional<std::string> GuestWindowController::disposableSessionDirectory() const {
  return info.settings.disposable;
}

// The marker is a file named "sakla" in the session's folder. Without a disposable session there
// is no folder and so no path.
std::optional<std::string> GuestWindowController::keepMarkerPath() const {
  auto d = disposableSessionDirectory();
  if (!d) return std::nullopt;
  return *d + "/sakla";
}

void GuestWindowController::toggleDisposableKeep() {
  const auto marker = keepMarkerPath();
  // The new state is the opposite of what is on disk: with no marker present keep is true and the
  // file is made, with one present keep is false and it is removed. Nothing is cached, so
  // validate() and this method agree through the file alone.
  const bool keep = !(marker && fileExists(*marker));
  if (marker && keep) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z\n", &tm);
    // Only its presence matters; never through a link someone left in the session folder.
    int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, text, std::strlen(text));
      (void)ignored;
      ::close(fd);
    }
  } else if (marker) {
    ::unlink(marker->c_str());
  }
  if (keep) {
    toast->show("Kapanışta değişiklikler saklanacak", "tray.and.arrow.down", {}, 2, false);
  } else {
    toast->show("Kapanışta değişiklikler atılacak", "arrow.uturn.backward", {}, 2, false);
  }
}

void GuestWindowController::updateGuardSnapshot() {
  if (hooks().updateGuard) hooks().updateGuard->requestSnapshot();
  toast->show("Güncelleme öncesi yedek isteniyor…", "clock.arrow.circlepath", {}, 2, false);
}

void GuestWindowController::suspendGuest() {
  const auto suspend = hooks().suspend;
  if (!suspend) return;
  // The subtitle is saved before it is replaced below, so that a failed suspend can put back
  // whatever stood there.
  const std::string subtitle = win->subtitle();
  std::weak_ptr<GuestWindowController> weak = std::static_pointer_cast<GuestWindowController>(shared_from_this());
  const bool asked = suspend->suspend([weak, subtitle](const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    // The VM goes on running: say so, and why.
    self->win->setSubtitle(subtitle);
    auto alert = ui::NSAlert::make();
    alert->alertStyle = ui::NSAlertStyle::warning;
    alert->messageText = self->info.name + " askıya alınamadı";
    alert->informativeText = "VM çalışmaya devam ediyor.\n\nNeden: " + reason;
    alert->addButtonWithTitle("Tamam");
    alert->beginSheetModalForWindow(self->win, nullptr);
  });
  // When the request is not accepted neither capture nor subtitle has been touched, so there is
  // nothing to undo.
  if (!asked) return;
  // The reply, if any, comes later on this queue.
  view->setCaptured(false);
  // Written after the call on the strength of the reply coming later. A reply made within the call
  // would restore the old subtitle first, and this line would then leave the window saying it is
  // being suspended.
  win->setSubtitle("Askıya alınıyor…");
}

void GuestWindowController::revealDisk() {
  const auto& disk = content->bar->devices.diskPath;
  if (!disk) return;
  // A value returned here is the reason for a failure; an empty result means that the file manager
  // took the request.
  auto why = workspace()->activateFileViewerSelectingURLs({*disk});
  if (!why) return;
  // Said where the person clicked: otherwise nothing at all would happen.
  view->setCaptured(false);
  vmbrand::FolderReveal::showFailure(win, *why, *disk);
}

void GuestWindowController::shutdownGuest() {
  // With the handler installed the person is asked and the process then signals itself, which
  // starts the orderly shutdown. Without it only a hard stop remains, so the question carries the
  // other text and a yes ends the run with status 0.
  if (hooks().sigtermInstalled) {
    view->setCaptured(false);
    auto alert = ui::NSAlert::make();
    alert->messageText = info.name + " kapatılsın mı?";
    // A Linux guest hears the same button; the text names the guest it goes to.
    alert->informativeText =
        std::string(info.settings.guest == davoz::GuestOSHint::linux ? "Misafire" : "Windows'a") +
        " güç düğmesi sinyali gönderilir ve sistem temiz kapanır. Misafir yanıt vermezse VM durdurulur "
        "(NVRAM kaydedilir).";
    alert->addButtonWithTitle("Kapat");
    alert->addButtonWithTitle("Vazgeç");
    if (alert->runModal() != ui::NSAlertFirstButtonReturn) return;
    win->setSubtitle("Kapatılıyor…");
    ::kill(::getpid(), SIGTERM);
    return;
  }
  if (confirm(kPowerOffMessage, kPowerOffInfo, "Kapat")) info.exit->exit(0);
}

void GuestWindowController::showKeyboardHelp() {
  view->setCaptured(false);
  auto alert = ui::NSAlert::make();
  alert->messageText = "Klavye Kısayolları";
  alert->informativeText =
      "Fareyi/klavyeyi bırakmak: ⌃⌥ (Control + Option)\n"
      "Ctrl+Alt+Del gönder: ⌥⌘⌫\n"
      "Tam ekran: ⌃⌘F · Pencere: ⌘9 · Gerçek boyut: ⌘0\n"
      "Ekran görüntüsü (Masaüstü'ne PNG): ⇧⌘S\n"
      "Araç çubuğu: ⌥⌘T · Durum çubuğu: ⌥⌘S\n"
      "Yapılandırma: ⌘;\n"
      "\n"
      "Misafir yakalanmışken ⌘'li tuşlar Windows'a gider; Mac kısayolları açıksa ⌘C/⌘V gibi kısayollar Ctrl'e "
      "çevrilir.";
  alert->beginSheetModalForWindow(win, nullptr);
}

void GuestWindowController::showNetworkStatus() {
  view->setCaptured(false);
  const auto& d = content->bar->devices;
  std::string lines;
  // Each line brings its own line break in front unless it is the first, so the text never begins
  // or ends with an empty line, whichever parts are present.
  for (auto& l : d.networkDetails) lines += (lines.empty() ? "" : "\n") + l;
  if (auto ip = hooks().agent ? hooks().agent->guestIP() : std::nullopt) {
    lines += std::string(lines.empty() ? "" : "\n") + "Konuk IP: " + *ip;
  }
  if (d.hasNetwork) {
    // Activity is one reading taken when the sheet is built; it does not change while the sheet is
    // open.
    const bool busy = activity_->current().net;
    lines += std::string(lines.empty() ? "" : "\n") + "Etkinlik: " + (busy ? "veri aktarılıyor" : "boşta");
  }
  if (!d.hasNetwork) lines += std::string(lines.empty() ? "" : "\n") + "Ağ, Yapılandırma → Ağ bölümünden açılır (VM kapalıyken).";
  auto alert = ui::NSAlert::make();
  alert->messageText = d.networkSummary;
  alert->informativeText = lines;
  alert->icon = symbolImage(d.hasNetwork ? "network" : "network.slash", 40);
  alert->beginSheetModalForWindow(win, nullptr);
}

bool GuestWindowController::controlCentreRunning() const {
  for (const auto& app : workspace()->runningApplications()) {
    // Only the last part of the path is compared, so the folder the program was started from does
    // not matter.
    if (baseName(app.executablePath) == "kelto-app") return true;
  }
  return false;
}

void GuestWindowController::openConfiguration() {
  view->setCaptured(false);
  // The control centre opens this VM's settings itself when it runs and knows the bundle.
  if (info.bundlePath && controlCentreRunning()) {
    distributedCenter()->post(kelto::GuestIPC::openConfiguration, *info.bundlePath, {}, true);
    return;
  }
  auto alert = ui::NSAlert::make();
  alert->messageText = "Yapılandırma Kontrol Merkezi'nde";
  alert->informativeText = "Bu sanal makinenin ayarlarını değiştirmek için Tavrin Kontrol Merkezi'ni açın.";
  alert->beginSheetModalForWindow(win, nullptr);
}

void GuestWindowController::openSendKeysEditor() {
  view->setCaptured(false);
  if (controlCentreRunning()) {
    // The control centre opens its editor and brings it forward itself: on this window system
    // one program cannot raise another's window.
    distributedCenter()->post(vmnetd::SendKeyList::editRequestNotification, std::nullopt, {}, true);
    return;
  }
  auto alert = ui::NSAlert::make();
  alert->messageText = "Klavye menüsü Tavrin Tercihleri'nde düzenlenir";
  alert->informativeText =
      "Tavrin Kontrol Merkezi'ni açıp Tavrin → Tercihler… → Klavye Menüsünü Düzenle… yolunu izleyin. Listeyi elle "
      "de düzenleyebilirsiniz (JSON); değişiklik menü bir sonraki açılışta görünür.";
  alert->addButtonWithTitle("Tamam");
  alert->addButtonWithTitle("Dosyayı Finder'da Göster");
  const std::string path = settings().sendKeysFile;
  std::weak_ptr<GuestWindowController> weak = std::static_pointer_cast<GuestWindowController>(shared_from_this());
  alert->beginSheetModalForWindow(win, [path, weak](ui::NSModalResponse response) {
    // Only the second button goes on; the first just closes the sheet.
    if (response != ui::NSAlertSecondButtonReturn) return;
    // The file is written with the default list only if it is absent, so a list edited by the
    // person is not overwritten.
    if (!fileExists(path)) {
      try {
        vmnetd::SendKeyList::defaults().save(path);
      } catch (const std::exception&) {
        // The folder is shown all the same; the user can make the file there.
      }
    }
    auto c = weak.lock();
    if (!c) return;
    vmbrand::FolderReveal::reveal(*c->workspace(), path, c->win);
  });
}

void GuestWindowController::installActions() {
  std::weak_ptr<GuestWindowController> weak =
      std::static_pointer_cast<GuestWindowController>(shared_from_this());
  // Wraps each handler so that it runs only while the controller lives. This object stores the
  // handlers, so a strong reference in them would keep it alive for good. The lock also holds the
  // controller until the body has finished, which is why bodies can take a plain reference.
  auto on = [&](const ui::Selector& sel, std::function<void(GuestWindowController&, ui::NSObject*)> body) {
    setActionHandler(sel, [weak, body](ui::NSObject* sender) {
      if (auto c = weak.lock()) body(*c, sender);
    });
  };
  on("ctrlAltDel:", [](auto& c, auto*) { c.ctrlAltDel(); });
  on("reboot:", [](auto& c, auto*) {
    if (c.confirm("Yeniden başlatılsın mı?", "VM sıfırlanır (Windows temiz kapanmaz). NVRAM kaydedilir.",
                  "Yeniden Başlat")) {
      // Status 10 sets a restart apart from the power off command, which leaves with 0.
      c.info.exit->exit(10);
    }
  });
  on("powerOff:", [](auto& c, auto*) {
    if (c.confirm(kPowerOffMessage, kPowerOffInfo, "Kapat")) c.info.exit->exit(0);
  });
  on("shutdownGuest:", [](auto& c, auto*) { c.shutdownGuest(); });
  on("suspendGuest:", [](auto& c, auto*) { c.suspendGuest(); });
  on("installGuestTools:", [](auto& c, auto*) {
    if (c.hooks().tools) c.hooks().tools->startInstall();
  });
  on("updateGuardSnapshot:", [](auto& c, auto*) { c.updateGuardSnapshot(); });
  on("toggleDisposableKeep:", [](auto& c, auto*) { c.toggleDisposableKeep(); });
  on("revealDisk:", [](auto& c, auto*) { c.revealDisk(); });
  on("showVMWindow:", [](auto& c, auto*) {
    c.show();
  });
  on("showCoherenceIntro:", [](auto& c, auto*) {
    if (c.hooks().seamlessStart) c.hooks().seamlessStart->showIntro();
  });
  on("openConfiguration:", [](auto& c, auto*) { c.openConfiguration(); });
  on("fullScreen:", [](auto& c, auto*) {
    // In seamless mode this command only goes back to the ordinary window; a second use is needed
    // for full screen.
    if (c.hooks().coherenceActive()) {
      c.hooks().seamless->stop();
    } else {
      c.win->toggleFullScreen();
    }
  });
  on("toggleCoherence:", [](auto& c, auto*) {
    if (c.hooks().coherenceActive()) {
      c.hooks().seamless->stop();
    } else if (c.hooks().seamless) {
      c.hooks().seamless->start();
    }
  });
  on("actualSize:", [](auto& c, auto*) { c.setViewMode(ViewMode::actual); });
  on("fitToScreen:", [](auto& c, auto*) { c.setViewMode(ViewMode::fit); });
  on("toggleMacShortcuts:", [](auto& c, auto*) {
    const bool now = !GuestPrefs::macShortcuts();
    GuestPrefs::setMacShortcuts(now);
    // The keys that reset() returns go to the guest before the switch is changed, so a shortcut
    // still held is settled under the old setting and not carried over into the new one.
    c.view->sendKeys(c.view->remapper.reset());
    c.view->remapper.enabled = now;
  });
  on("togglePauseGuest:", [](auto& c, auto*) {
    const auto pause = c.hooks().pause;
    if (!pause) return;
    // A paused guest cannot take the keys and pointer it holds.
    if (!pause->paused()) c.view->setCaptured(false);
    pause->toggle();
  });
  on("takeScreenshot:", [](auto& c, auto*) { c.takeScreenshot(); });
  on("sendWindowsKey:", [](auto& c, auto*) { c.sendCombo({125}); });
  // Two keys make four events: 125 down, 38 down, 38 up, 125 up, over 120 ms.
  on("sendWindowsLock:", [](auto& c, auto*) { c.sendCombo({125, 38}); });
  on("sendShortcut:", [](auto& c, ui::NSObject* sender) {
    auto* mi = dynamic_cast<ui::NSMenuItem*>(sender);
    if (!mi) return;
    // The pointer form of any_cast gives null for another type instead of throwing, so an item
    // that carries no key list does nothing.
    if (auto* codes = std::any_cast<std::vector<uint16_t>>(&mi->representedObject); codes && !codes->empty()) {
      c.sendCombo(*codes);
    }
  });
  on("editSendKeys:", [](auto& c, auto*) { c.openSendKeysEditor(); });
  // In seamless mode the active window is the guest's.
  on("minimizeActive:", [](auto& c, auto*) {
    if (c.hooks().coherenceActive() && c.hooks().activeWindow) {
      c.hooks().activeWindow->command("minimize");
    } else {
      c.win->miniaturize();
    }
  });
  on("zoomActive:", [](auto& c, auto*) {
    if (c.hooks().coherenceActive() && c.hooks().activeWindow) {
      c.hooks().activeWindow->command("maximize");
    } else {
      c.win->zoom();
    }
  });
  on("showKeyboardHelp:", [](auto& c, auto*) { c.showKeyboardHelp(); });
  on("showNetworkStatus:", [](auto& c, auto*) { c.showNetworkStatus(); });
  on("toggleGuestToolbar:", [](auto& c, auto*) {
    auto t = c.win->toolbar();
    if (!t) return;
    t->setVisible(!t->isVisible());
    // Visibility is read back after the change, so what is saved is what the toolbar really shows.
    GuestPrefs::setToolbarShown(t->isVisible());
  });
  on("toggleStatusBar:", [](auto& c, auto*) {
    GuestPrefs::setStatusBar(!GuestPrefs::statusBar());
    // Showing or hiding the bar changes the chrome's height, so the window is sized again once the
    // bar is laid out. False is passed because the view mode itself was not chosen anew.
    c.updateStatusBar();
    c.applyViewMode(false);
  });
  setMenuItemValidator([weak](ui::NSMenuItem& it) {
    auto c = weak.lock();
    // With the controller gone its items are disabled, since their handlers would do nothing.
    return c ? c->validate(it) : false;
  });
}

}  // namespace pivla
