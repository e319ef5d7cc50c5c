#include "platform/ui/Application.h"

#include <cctype>
#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Window.h"

namespace ui {

const char* const NSApplicationDidChangeScreenParametersNotification =
    "NSApplicationDidChangeScreenParametersNotification";
const char* const NSApplicationDidHideNotification = "NSApplicationDidHideNotification";
const char* const NSApplicationDidUnhideNotification = "NSApplicationDidUnhideNotification";
const char* const NSApplicationWillBecomeActiveNotification = "NSApplicationWillBecomeActiveNotification";
const char* const NSApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
const char* const NSApplicationWillResignActiveNotification = "NSApplicationWillResignActiveNotification";
const char* const NSApplicationDidResignActiveNotification = "NSApplicationDidResignActiveNotification";
const char* const NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
std::string ss(const QString& s) { return s.toStdString(); }

namespace {

double clockSeconds() { return double(runloop::Loop::current()->now()) / 1e9; }

NSEventModifierFlags flagsFromQt(Qt::KeyboardModifiers m) {
  NSEventModifierFlags f = 0;
  if (m & Qt::ShiftModifier) f |= NSEventModifierFlag::shift;
  if (m & Qt::ControlModifier) f |= NSEventModifierFlag::control;
  if (m & Qt::AltModifier) f |= NSEventModifierFlag::option;
  if (m & Qt::MetaModifier) f |= NSEventModifierFlag::command;
  if (m & Qt::KeypadModifier) f |= NSEventModifierFlag::numericPad;
  return f;
}

// Keys of events that carry no host scan code (synthesised without one): the Linux code of the
// same key on a US layout.
std::optional<uint16_t> linuxKeyForQtKey(int key) {
  static const char* rows = "QWERTYUIOP";
  if (key >= Qt::Key_A && key <= Qt::Key_Z) {
    static const uint16_t letters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                         49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    return letters[key - Qt::Key_A];
  }
  (void)rows;
  if (key >= Qt::Key_1 && key <= Qt::Key_9) return uint16_t(2 + key - Qt::Key_1);
  switch (key) {
    case Qt::Key_0: return 11;
    case Qt::Key_Return: return 28;
    case Qt::Key_Enter: return 96;
    case Qt::Key_Escape: return 1;
    case Qt::Key_Tab: case Qt::Key_Backtab: return 15;
    case Qt::Key_Space: return 57;
    case Qt::Key_Backspace: return 14;
    case Qt::Key_Delete: return 111;
    case Qt::Key_Left: return 105;
    case Qt::Key_Right: return 106;
    case Qt::Key_Up: return 103;
    case Qt::Key_Down: return 108;
    case Qt::Key_Shift: return 42;
    case Qt::Key_Control: return 29;
    case Qt::Key_Alt: return 56;
    case Qt::Key_Meta: return 125;
    case Qt::Key_CapsLock: return 58;
    default: return std::nullopt;
  }
}

WindowWidget* ourWindowOf(QWidget* w) {
  return w ? dynamic_cast<WindowWidget*>(w->window()) : nullptr;
}

// Widgets that handle input themselves (controls); their events only pass the monitors.
bool isNativeControl(QWidget* w) {
  for (QWidget* p = w; p; p = p->parentWidget()) {
    if (dynamic_cast<ViewWidget*>(p) || dynamic_cast<WindowWidget*>(p)) return false;
    if (p->property("keltoControl").toBool()) return true;
  }
  return true;
}

// Whether the view under the point, or one around it, has a context menu of its own; a right
// press on a control there opens that menu instead of the control's.
bool contextMenuAround(NSWindow& window, CGPoint point) {
  auto content = window.contentView();
  for (auto v = content ? content->hitTest(point) : nullptr; v; v = v->superview())
    if (v->menu) return true;
  return false;
}

class HostEventFilter : public QObject {
 public:
  bool eventFilter(QObject* obj, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(obj);
    if (!widget) return false;
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseMove:
      case QEvent::Wheel:
        break;
      default:
        return false;
    }
    WindowWidget* ww = ourWindowOf(widget);
    if (!ww || !ww->window) return false;
    NSEvent e;
    auto window = std::static_pointer_cast<NSWindow>(ww->window->shared_from_this());
    e.window = window;
    e.windowNumber = window->windowNumber();
    e.timestamp = clockSeconds();
    auto& app = NSApplication::shared();
    if (auto* k = dynamic_cast<QKeyEvent*>(event)) {
      bool down = event->type() == QEvent::KeyPress;
      std::optional<uint16_t> linux;
      if (k->nativeScanCode() > 8) linux = uint16_t(k->nativeScanCode() - 8);  // X keycodes
      else linux = linuxKeyForQtKey(k->key());
      std::optional<uint16_t> mac;
      if (linux) mac = macKeyCodeForLinuxKey(*linux, currentKeyboardLayoutType());
      e.keyCode = mac.value_or(0xffff);
      NSEventModifierFlags flags = commandKeyFlags(flagsFromQt(k->modifiers()), app.commandKey) |
                                   (app.currentModifierFlags() & NSEventModifierFlag::capsLock);
      NSEventModifierFlags bit = mac ? commandKeyFlags(modifierFlagForMacKeyCode(*mac), app.commandKey) : 0;
      // Which Command key is down: the toolkit only knows that one is.
      constexpr NSEventModifierFlags sides =
          NSEventModifierFlag::deviceLeftCommand | NSEventModifierFlag::deviceRightCommand;
      flags |= app.currentModifierFlags() & sides;
      if (bit == NSEventModifierFlag::capsLock) {
        if (down && !k->isAutoRepeat()) flags ^= NSEventModifierFlag::capsLock;
      } else if (bit) {
        flags = down ? (flags | bit) : (flags & ~bit);
      }
      if (bit == NSEventModifierFlag::command) {
        // The right Command or, as the command key, the right Ctrl.
        const NSEventModifierFlags side = *mac == 54 || *mac == 62 ? NSEventModifierFlag::deviceRightCommand
                                                                   : NSEventModifierFlag::deviceLeftCommand;
        flags = down ? (flags | side) : (flags & ~side);
        // The other Command key still down keeps the generic bit.
        if (flags & sides) flags |= NSEventModifierFlag::command;
      }
      if (!(flags & NSEventModifierFlag::command)) flags &= ~sides;
      app.noteModifiers(flags);
      e.modifierFlags = flags;
      if (bit) {
        if (!down && bit == NSEventModifierFlag::capsLock) return true;  // one event per toggle
        e.type = NSEventType::flagsChanged;
      } else {
        e.type = down ? NSEventType::keyDown : NSEventType::keyUp;
        e.characters = ss(k->text());
        e.charactersIgnoringModifiers = e.characters;
        // Ctrl turns letters into control characters and may leave no text at all: the key says
        // which printable character it is.
        if ((flags & (NSEventModifierFlag::control | NSEventModifierFlag::command)) && k->key() > ' ' &&
            k->key() < 0x7f)
          e.charactersIgnoringModifiers = std::string(1, char(std::tolower(k->key())));
        e.isARepeat = k->isAutoRepeat();
      }
      if (isNativeControl(widget)) {
        const bool tab = (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) &&
                         !(flags & (NSEventModifierFlag::control | NSEventModifierFlag::command));
        // A text field typing: the monitors may still take the key.
        if (!tab) return !app.runLocalMonitors(e);
        // Tab leaves a control along the window's key view loop, not the toolkit's focus chain.
        if (app.runLocalMonitors(e) && down) window->keyDown(e);
        return true;
      }
      app.deliverHostEvent(e);
      return true;
    }
    if (auto* m = dynamic_cast<QMouseEvent*>(event)) {
      QPoint inRoot = widget->mapTo(ww, m->position().toPoint());
      e.locationInWindow = {double(inRoot.x()), double(ww->height() - inRoot.y())};
      e.modifierFlags = commandKeyFlags(flagsFromQt(m->modifiers()), app.commandKey) |
                        (app.currentModifierFlags() & NSEventModifierFlag::capsLock);
      int button = m->button() == Qt::LeftButton ? 0 : m->button() == Qt::RightButton ? 1 : 2;
      app.noteMouseButtons((m->buttons() & Qt::LeftButton ? 1u : 0u) | (m->buttons() & Qt::RightButton ? 2u : 0u) |
                           (m->buttons() & Qt::MiddleButton ? 4u : 0u));
      const CGPoint moved = PointerMotion::shared().moved({m->globalPosition().x(), m->globalPosition().y()});
      e.deltaX = moved.x;
      e.deltaY = moved.y;
      switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
          e.type = button == 0 ? NSEventType::leftMouseDown
                   : button == 1 ? NSEventType::rightMouseDown : NSEventType::otherMouseDown;
          e.buttonNumber = button;
          e.clickCount = app.nextClickCount(button, {double(m->globalPosition().x()), double(m->globalPosition().y())}, e.timestamp);
          break;
        case QEvent::MouseButtonRelease:
          e.type = button == 0 ? NSEventType::leftMouseUp
                   : button == 1 ? NSEventType::rightMouseUp : NSEventType::otherMouseUp;
          e.buttonNumber = button;
          e.clickCount = app.nextClickCount(-1, {}, e.timestamp);
          break;
        default: {
          Qt::MouseButtons b = m->buttons();
          e.type = (b & Qt::LeftButton)    ? NSEventType::leftMouseDragged
                   : (b & Qt::RightButton) ? NSEventType::rightMouseDragged
                   : b                     ? NSEventType::otherMouseDragged
                                           : NSEventType::mouseMoved;
        }
      }
      if (isNativeControl(widget)) {
        // The pointer over a control is still over the views around it: their tracking areas
        // follow it (the control gets the move as well).
        if (e.type == NSEventType::mouseMoved) return !app.deliverHostEvent(e);
        if (e.type == NSEventType::rightMouseDown && contextMenuAround(*window, e.locationInWindow)) {
          app.deliverHostEvent(e);
          return true;
        }
        return !app.runLocalMonitors(e);
      }
      app.deliverHostEvent(e);
      return true;
    }
    if (auto* wh = dynamic_cast<QWheelEvent*>(event)) {
      QPoint inRoot = widget->mapTo(ww, wh->position().toPoint());
      e.type = NSEventType::scrollWheel;
      e.locationInWindow = {double(inRoot.x()), double(ww->height() - inRoot.y())};
      e.modifierFlags = commandKeyFlags(flagsFromQt(wh->modifiers()), app.commandKey);
      if (!wh->pixelDelta().isNull()) {
        e.hasPreciseScrollingDeltas = true;
        e.scrollingDeltaX = wh->pixelDelta().x();
        e.scrollingDeltaY = wh->pixelDelta().y();
      } else {
        // One wheel notch is 120 eighths of a degree; the platform counts it as one line.
        e.scrollingDeltaX = wh->angleDelta().x() / 120.0;
        e.scrollingDeltaY = wh->angleDelta().y() / 120.0;
      }
      if (isNativeControl(widget)) return !app.runLocalMonitors(e);
      app.deliverHostEvent(e);
      return true;
    }
    return false;
  }
};

// On a desktop the application is active while one of its windows has the host's focus: Qt
// reports the state, and the application follows it once the event that changed it is over, as
// it stands then (the focus passing between two of our own windows changes nothing). Offscreen
// (and on single-program platforms) no other program can take the focus; Qt's state there only
// says which of our own windows showed last, so it is not followed.
void followHostActivation(QApplication& app) {
  const QString platform = QGuiApplication::platformName();
  if (platform != "xcb" && !platform.startsWith("wayland")) return;
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &app, [](Qt::ApplicationState) {
    QMetaObject::invokeMethod(
        qApp,
        [] {
          auto& application = NSApplication::shared();
          if (QGuiApplication::applicationState() == Qt::ApplicationActive) application.activate();
          else application.deactivate();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace

namespace {

// Every event Qt delivers, and so every piece of application code the event loop runs, passes
// here: an exception it lets out is offered to the application's delegate before it would leave
// the loop.
class EventLoopApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      if (NSApplication::shared().reportException(std::current_exception())) return true;
      throw;
    }
  }
};

}  // namespace

void ensureQtApplication() {
  if (QApplication::instance()) return;
  // Without a display the layer still works, offscreen (tests, headless runs).
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "kelto";
  static char* argv[] = {name, nullptr};
  auto* app = new EventLoopApplication(argc, argv);  // lives as long as the process
  app->setQuitOnLastWindowClosed(false);
  app->installEventFilter(new HostEventFilter());
  // The host's screens being added, removed, moved or rescaled is a change of the screen
  // parameters; the windows then learn whether their backing scale changed.
  auto screensChanged = [] {
    WindowServer::shared().updateOcclusion();
    notify::NotificationCenter::defaultCenter().post(NSApplicationDidChangeScreenParametersNotification,
                                                     &NSApplication::shared());
  };
  auto watch = [app, screensChanged](QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, app, screensChanged);
    QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, app, screensChanged);
    QObject::connect(screen, &QScreen::physicalDotsPerInchChanged, app, screensChanged);
  };
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  QObject::connect(app, &QGuiApplication::screenAdded, app, [watch, screensChanged](QScreen* screen) {
    watch(screen);
    screensChanged();
  });
  QObject::connect(app, &QGuiApplication::screenRemoved, app, [screensChanged](QScreen*) { screensChanged(); });
  followHostActivation(*app);
}

NSApplication& NSApplication::shared() {
  static std::shared_ptr<NSApplication> app = [] {
    ensureQtApplication();
    return std::shared_ptr<NSApplication>(new NSApplication());
  }();
  return *app;
}

NSApplication::NSApplication() {
  // The commands every application answers itself: hiding its windows and showing them again,
  // and bringing its shown windows before other programs', each keeping its place among them
  // (windows ordered out stay out). Other programs' windows are the desktop's to hide.
  setActionHandler("hide:", [this](NSObject*) { hide(); });
  setActionHandler("unhideAllApplications:", [this](NSObject*) { unhide(); });
  setActionHandler("arrangeInFront:", [](NSObject*) {
    auto ordered = NSWindow::orderedWindows();
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) (*it)->orderFront();
  });
}

void NSApplication::setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) {
  delegate_ = std::move(delegate);
}

void NSApplication::installBridge() {
  auto loop = runloop::Loop::current();
  if (bridgedLoop_.lock() == loop) return;
  bridgedLoop_ = loop;
  // Each piece of main-queue work (and each run-loop timer change) posts one turn to Qt's
  // queue, which runs at most one piece: main-queue work and Qt's events keep their order.
  loop->setMainWakeHook([] {
    QMetaObject::invokeMethod(qApp, [] { NSApplication::shared().drainMainQueue(1); },
                              Qt::QueuedConnection);
  });
}

void NSApplication::drainMainQueue(size_t maxItems) {
  static QTimer* timer = [] {
    auto* t = new QTimer(qApp);
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, [] { NSApplication::shared().drainMainQueue(0); });
    return t;
  }();
  auto loop = runloop::Loop::current();
  std::optional<uint64_t> next;
  try {
    next = loop->drainMain(runloop::RunLoopMode::defaultMode, maxItems);
  } catch (...) {
    // The work and timers left behind the failed work get their turn right after it.
    QMetaObject::invokeMethod(qApp, [] { NSApplication::shared().drainMainQueue(); }, Qt::QueuedConnection);
    // Reported here rather than thrown through the toolkit's timer and event frames.
    if (!reportException(std::current_exception())) throw;
    return;
  }
  if (next && !loop->isVirtual()) {
    // The next run-loop timer: Qt's timer wakes the loop then.
    uint64_t now = loop->now();
    int ms = *next > now ? int(std::min<uint64_t>((*next - now + 999'999) / 1'000'000, 1 << 30)) : 0;
    timer->start(ms);
  }
}

void NSApplication::finishLaunching() {
  if (launched_) return;
  launched_ = true;
  if (delegate_) delegate_->applicationWillFinishLaunching();
  if (delegate_) delegate_->applicationDidFinishLaunching();
  deliverServiceRequest();
}

void NSApplication::run() {
  installBridge();
  finishLaunching();
  running_ = true;
  drainMainQueue();  // reports what its work throws, as the event loop's own turns do
  QApplication::exec();
  running_ = false;
}

bool NSApplication::reportException(const std::exception_ptr& error) {
  return delegate_ && delegate_->applicationReportException(error);
}

void NSApplication::stop() {
  running_ = false;
  QApplication::quit();
}

void NSApplication::terminate() {
  auto reply = delegate_ ? delegate_->applicationShouldTerminate()
                         : NSApplicationTerminateReply::terminateNow;
  if (reply == NSApplicationTerminateReply::terminateNow) finishTerminating();
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (shouldTerminate) finishTerminating();
}

void NSApplication::finishTerminating() {
  notify::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification, this);
  if (delegate_) delegate_->applicationWillTerminate();
  stop();
}

void NSApplication::pump() {
  installBridge();
  auto loop = runloop::Loop::current();
  // Qt events may post main-queue work and the reverse; a few rounds settle both.
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    loop->drainMain(runloop::RunLoopMode::defaultMode);
  }
}

NSModalResponse NSApplication::runModalForWindow(const std::shared_ptr<NSWindow>& window) {
  if (window) {
    window->center();
    window->makeKeyAndOrderFront();
  }
  modalStack_.push_back(std::nullopt);
  size_t depth = modalStack_.size();
  auto loop = runloop::Loop::current();
  auto done = [&] { return modalStack_[depth - 1].has_value(); };
  if (loop->isVirtual()) {
    loop->pumpUntil([&] { pump(); return done(); }, loop->now() + 3600'000'000'000ull, {});
  } else {
    installBridge();
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  NSModalResponse code = modalStack_[depth - 1].value_or(NSModalResponseAbort);
  modalStack_.resize(depth - 1);
  if (window) window->orderOut();
  return code;
}

void NSApplication::stopModalWithCode(NSModalResponse code) {
  for (auto it = modalStack_.rbegin(); it != modalStack_.rend(); ++it)
    if (!it->has_value()) {
      *it = code;
      return;
    }
}

void NSApplication::setMainMenu(const std::shared_ptr<NSMenu>& menu) {
  mainMenu_ = menu;
  auto rebuildAll = [] {
    for (auto& w : NSWindow::allWindows()) w->backing().rebuildMenuBar();
  };
  if (menu) menu->addChangeObserver(rebuildAll);
  rebuildAll();
}

std::shared_ptr<NSWindow> NSApplication::keyWindow() const { return WindowServer::shared().key.lock(); }
std::shared_ptr<NSWindow> NSApplication::mainWindow() const { return WindowServer::shared().main.lock(); }
std::vector<std::shared_ptr<NSWindow>> NSApplication::windows() const { return NSWindow::allWindows(); }

void NSApplication::activate() {
  if (active_) return;
  auto& center = notify::NotificationCenter::defaultCenter();
  center.post(NSApplicationWillBecomeActiveNotification, this);
  active_ = true;
  auto hidden = std::move(hiddenOnDeactivate_);
  hiddenOnDeactivate_.clear();
  // Back to front, so each lands in front of the ones that were behind it.
  for (auto it = hidden.rbegin(); it != hidden.rend(); ++it)
    if (auto w = it->lock(); w && w->hiddenByDeactivation_) w->orderFront();
  center.post(NSApplicationDidBecomeActiveNotification, this);
}

void NSApplication::deactivate() {
  if (!active_) return;
  auto& center = notify::NotificationCenter::defaultCenter();
  center.post(NSApplicationWillResignActiveNotification, this);
  active_ = false;
  hiddenOnDeactivate_.clear();
  for (auto& w : NSWindow::orderedWindows())
    if (w->hidesOnDeactivate) {
      w->orderOut();
      w->hiddenByDeactivation_ = true;
      hiddenOnDeactivate_.push_back(w);
    }
  center.post(NSApplicationDidResignActiveNotification, this);
}

void NSApplication::hide() {
  if (hidden_) return;
  hidden_ = true;
  for (auto& w : NSWindow::allWindows())
    if (w->backing().widget) w->backing().widget->hide();
  notify::NotificationCenter::defaultCenter().post(NSApplicationDidHideNotification, this);
}

void NSApplication::unhide() {
  if (!hidden_) return;
  hidden_ = false;
  for (auto& w : NSWindow::orderedWindows())
    if (w->backing().widget && !w->isMiniaturized()) w->backing().widget->show();
  WindowServer::shared().syncStacking();
  notify::NotificationCenter::defaultCenter().post(NSApplicationDidUnhideNotification, this);
}

namespace {
std::shared_ptr<NSObject> searchWindow(const std::shared_ptr<NSWindow>& window,
                                       const Selector& action) {
  if (!window) return nullptr;
  for (auto r = window->firstResponder(); r; r = r->nextResponder())
    if (r->respondsToSelector(action)) return r;
  if (window->respondsToSelector(action)) return window;
  if (auto d = window->delegate(); d && d->respondsToSelector(action)) return d;
  return window->supplementalTargetForAction(action, nullptr);
}
}  // namespace

std::shared_ptr<NSObject> NSApplication::targetForAction(const Selector& action,
                                                         const std::shared_ptr<NSObject>& target) {
  if (action.empty()) return nullptr;
  if (target) return target->respondsToSelector(action) ? target : nullptr;
  auto key = keyWindow();
  if (auto t = searchWindow(key, action)) return t;
  auto main = mainWindow();
  if (main != key)
    if (auto t = searchWindow(main, action)) return t;
  if (respondsToSelector(action)) return shared_from_this();
  if (delegate_ && delegate_->respondsToSelector(action)) return delegate_;
  return nullptr;
}

bool NSApplication::sendAction(const Selector& action, const std::shared_ptr<NSObject>& target,
                               NSObject* sender) {
  auto t = targetForAction(action, target);
  if (!t) return false;
  // An action is application code called from inside the toolkit's event handling: what it
  // throws is reported here, before it would unwind through the toolkit's frames.
  try {
    return t->perform(action, sender);
  } catch (...) {
    if (!reportException(std::current_exception())) throw;
    return true;
  }
}

uint64_t NSApplication::addLocalMonitorForEvents(NSEventMask mask, LocalMonitor handler) {
  uint64_t token = nextMonitor_++;
  monitors_.push_back({token, mask, std::make_shared<LocalMonitor>(std::move(handler))});
  return token;
}

void NSApplication::removeMonitor(uint64_t token) {
  monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                 [&](const Monitor& m) { return m.token == token; }),
                  monitors_.end());
}

std::optional<NSEvent> NSApplication::runLocalMonitors(NSEvent event) {
  auto monitors = monitors_;  // a handler may add or remove monitors
  for (auto& m : monitors) {
    if (!(m.mask & NSEventMaskFromType(event.type))) continue;
    auto out = (*m.handler)(event);
    if (!out) return std::nullopt;  // swallowed
    event = *out;
  }
  return event;
}

bool NSApplication::deliverHostEvent(NSEvent event) {
  // Caught here, before it would unwind through the toolkit's own frames (which are not made
  // for it and would leak the event they were delivering): the delegate reports it.
  try {
    auto out = runLocalMonitors(std::move(event));
    if (!out) return false;
    sendEvent(*out);
  } catch (...) {
    if (!reportException(std::current_exception())) throw;
  }
  return true;
}

void NSApplication::sendEvent(const NSEvent& event) {
  if (event.type == NSEventType::keyDown &&
      (event.modifierFlags & (NSEventModifierFlag::command | NSEventModifierFlag::control))) {
    // The key window is asked first, then the main menu.
    if (auto key = keyWindow(); key && key->performKeyEquivalent(event)) return;
    if (mainMenu_ && mainMenu_->performKeyEquivalent(event)) return;
  }
  auto window = event.window.lock();
  if (!window && event.windowNumber) window = NSWindow::windowWithNumber(event.windowNumber);
  if (!window && (event.type == NSEventType::keyDown || event.type == NSEventType::keyUp ||
                  event.type == NSEventType::flagsChanged))
    window = keyWindow();
  if (window) window->sendEvent(event);
}

void NSApplication::postEvent(const NSEvent& event, bool atStart) {
  (void)atStart;  // the main queue keeps arrival order
  NSEvent copy = event;
  runloop::Loop::current()->postMain([copy] { NSApplication::shared().deliverHostEvent(copy); });
}

int NSApplication::nextClickCount(int button, CGPoint at, double time) {
  if (button < 0) {  // a release carries its press's count
    lastClick_.down = false;
    return lastClick_.count;
  }
  bool same = button == lastClick_.button && time - lastClick_.time <= doubleClickInterval &&
              std::fabs(at.x - lastClick_.at.x) <= 4 && std::fabs(at.y - lastClick_.at.y) <= 4;
  // A press a control passed on to the view around it, with the button still down, is the
  // press already counted.
  if (same && lastClick_.down) return lastClick_.count;
  lastClick_.count = same ? lastClick_.count + 1 : 1;
  lastClick_.button = button;
  lastClick_.at = at;
  lastClick_.time = time;
  lastClick_.down = true;
  return lastClick_.count;
}

void NSApplication::setBadgeLabel(const std::string& label) {
  dockTile_.badgeLabel = label;
  ++dockTile_.badgeLabelSets;
  for (auto& w : NSWindow::allWindows()) w->setTitle(w->title());
}

std::shared_ptr<NSImage> NSApplication::applicationIconImage() const {
  return iconImage_ ? iconImage_ : standardIcon_;
}

void NSApplication::setApplicationIconImage(std::shared_ptr<NSImage> image) {
  iconImage_ = std::move(image);
  applyIcon();
}

void NSApplication::setStandardApplicationIcon(std::shared_ptr<NSImage> image) {
  standardIcon_ = std::move(image);
  applyIcon();
}

void NSApplication::applyIcon() {
  auto shown = applicationIconImage();
  // The window system keeps its own copy: the image's pixels may go with the image.
  qApp->setWindowIcon(shown ? QIcon(QPixmap::fromImage(toQImage(*shown).copy())) : QIcon());
}

void NSApplication::reopen() {
  bool hasVisible = !NSWindow::orderedWindows().empty();
  if (delegate_ && !delegate_->applicationShouldHandleReopen(hasVisible)) return;
  if (hasVisible) return;
  for (auto& w : NSWindow::allWindows())
    if (w->isMiniaturized()) {
      w->deminiaturize();
      return;
    }
}

}  // namespace ui
