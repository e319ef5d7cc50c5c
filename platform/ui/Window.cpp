/*
 * Keeps a window model (frame, level, visibility, sheets, key view loop) in step with the Qt
 * widget that shows it. Changes run both ways: setFrame updates the model and then the widget,
 * while the widget's move, resize and activation events come back through setFrameQuietly,
 * resizedByWindowSystem and makeKeyWindow. The widget's applying flag marks changes that start in
 * the model, so their Qt events are not taken for a person's. Stacking order, key and main live in
 * the shared WindowServer. Windows must be built through make(), because init() needs the shared
 * pointer that a constructor does not have yet.
 */
#include "platform/ui/Window.h"

#include <algorithm>

#include <QCloseEvent>
#include <QResizeEvent>
#include <QEvent>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/View.h"
#include "platform/ui/X11WindowHints.h"

namespace ui {

// The strings are what a poster and its observers agree on. In notify() the window goes along as
// the object, so an observer can tell one window's notice from another's.
const char* const NSWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
const char* const NSWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
const char* const NSWindowDidBecomeMainNotification = "NSWindowDidBecomeMainNotification";
const char* const NSWindowDidResignMainNotification = "NSWindowDidResignMainNotification";
const char* const NSWindowWillCloseNotification = "NSWindowWillCloseNotification";
const char* const NSWindowDidResizeNotification = "NSWindowDidResizeNotification";
const char* const NSWindowDidEndLiveResizeNotification = "NSWindowDidEndLiveResizeNotification";
const char* const NSWindowDidMoveNotification = "NSWindowDidMoveNotification";
const char* const NSWindowDidMiniaturizeNotification = "NSWindowDidMiniaturizeNotification";
const char* const NSWindowDidDeminiaturizeNotification = "NSWindowDidDeminiaturizeNotification";
const char* const NSWindowDidChangeOcclusionStateNotification =
    "NSWindowDidChangeOcclusionStateNotification";
const char* const NSWindowWillEnterFullScreenNotification = "NSWindowWillEnterFullScreenNotification";
const char* const NSWindowDidEnterFullScreenNotification = "NSWindowDidEnterFullScreenNotification";
const char* const NSWindowWillExitFullScreenNotification = "NSWindowWillExitFullScreenNotification";
const char* const NSWindowDidExitFullScreenNotification = "NSWindowDidExitFullScreenNotification";
const char* const NSWindowDidChangeScreenNotification = "NSWindowDidChangeScreenNotification";
const char* const NSWindowDidChangeBackingPropertiesNotification =
    "NSWindowDidChangeBackingPropertiesNotification";
const char* const NSBackingPropertyOldScaleFactorKey = "NSBackingPropertyOldScaleFactorKey";
const char* const NSWindowWillStartLiveResizeNotification = "NSWindowWillStartLiveResizeNotification";

namespace {
bool buttonHeld() { return NSEvent::pressedMouseButtons() != 0; }
}  // namespace

// --- Qt side ---------------------------------------------------------------------------------

WindowWidget::WindowWidget(NSWindow* w) : window(w) {
  // Closing must not let Qt free the widget: WindowBacking deletes it in its destructor.
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Without tracking, Qt reports moves just while a button is down, and the hover work in
  // trackMoves would get nothing.
  setMouseTracking(true);
}

void WindowWidget::closeEvent(QCloseEvent* event) {
  // The close box: the window decides through performClose, and the widget follows the model.
  event->ignore();
  if (window && !applying) window->performClose();
}

// Takes over a move made by the window manager. A move the model started is skipped through
// applying, and one reported later, after the flag is down, is caught by the comparison with the
// frame. The rectangle is flipped because Qt counts screen y downwards and the model upwards.
void WindowWidget::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  if (!window || applying || !isVisible()) return;
  CGRect f = flipScreenRect(CGRect(geometry().x(), geometry().y(), width(), height()));
  if (f != window->frame()) window->setFrameQuietly(f);
}

void WindowWidget::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (!window || applying || !isVisible()) return;
  CGRect f = flipScreenRect(CGRect(geometry().x(), geometry().y(), width(), height()));
  // An equal frame means the model already knows this size, so no live resize may start from it.
  if (f == window->frame()) return;
  // Before the frame changes, so that the resize notices already see a live resize.
  if (f.size != window->frame().size) window->resizedByWindowSystem(f.size);
  window->setFrameQuietly(f);
}

bool WindowWidget::event(QEvent* event) {
  if (window && event->type() == QEvent::WindowActivate) {
    // An echo answers an activation asked for earlier. It must not make this window key, since the
    // key may have moved on meanwhile, so reassertKey is called instead.
    const bool echo = WindowServer::shared().staleActivation(this);
    if (!echo && !applying && !window->isKeyWindow() && window->canBecomeKeyWindow() && window->isVisible()) {
      // The person activated the window through the window manager.
      window->makeKeyWindow();
      // Main is asked for separately: a sheet may be key, but canBecomeMainWindow refuses it.
      if (window->canBecomeMainWindow()) window->makeMainWindow();
    } else if (echo && !applying) {
      WindowServer::shared().reassertKey(window);
    }
  }
  // Only the window itself: moving between its own widgets leaves none of them for the window.
  if (window && event->type() == QEvent::Leave) window->pointerLeft();
  return QMainWindow::event(event);
}

// The application object has to exist first, as Qt aborts when a QWidget is built without one. The
// central widget is the parent that setContentView puts the content view's widget into.
WindowBacking::WindowBacking(NSWindow* window) {
  ensureQtApplication();
  widget = new WindowWidget(window);
  central = new QWidget(widget);
  widget->setCentralWidget(central);
}

// The widget can outlive the window, because deleteWhenIdle puts its deletion off. Clearing the
// back pointer first makes the event handlers above, which test window, leave the destroyed window
// alone.
WindowBacking::~WindowBacking() {
  if (widget) widget->window = nullptr;
  deleteWhenIdle(widget.data());
}

// Adds up the heights of the menu bar and the tool bars that take room above the content, for
// example 24 + 38 = 62. isHidden() is asked rather than isVisible(), because the children of a
// window not yet on screen are not visible and would count as nothing. Size hints give a height
// before Qt has laid the bars out.
double WindowBacking::topStrip() const {
  double h = 0;
  if (menuBar && !menuBar->isHidden()) h += menuBar->sizeHint().height();
  if (widget)
    for (auto* bar : widget->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly))
      if (!bar->isHidden()) h += bar->sizeHint().height();
  return h;
}

// Fills the bar anew from the application's main menu. Where no menu is to be shown the bar is
// hidden, not deleted, so topStrip() leaves it out and a later call can bring it back.
void WindowBacking::rebuildMenuBar() {
  if (!widget || !widget->window) return;
  auto menu = NSApplication::shared().mainMenu();
  if (!widget->window->showsMainMenu() || !menu) {
    if (menuBar) menuBar->hide();
    return;
  }
  if (!menuBar) {
    menuBar = new QMenuBar(widget);
    // The bar opens its menus itself: its clicks are not the content view's mouse events.
    menuBar->setProperty("keltoControl", true);
    widget->setMenuBar(menuBar);
  }
  // clear() takes the entries off without deleting the QMenus, as the bar does not own what
  // addMenu() gave it. The same submenus can be added again below.
  menuBar->clear();
  for (auto& item : menu->items()) {
    if (item->isHidden || !item->submenu()) continue;
    QMenu* sub = item->submenu()->backing().ensure();
    // The submenu's own title wins and an empty one falls back to the item's: an item named File
    // over an untitled submenu reads File.
    sub->setTitle(qs(item->submenu()->title.empty() ? item->title : item->submenu()->title));
    menuBar->addMenu(sub);
  }
  menuBar->show();
  shownMenu = menu;
}

// --- The window -------------------------------------------------------------------------------

std::shared_ptr<NSWindow> NSWindow::make(CGRect contentRect, NSWindowStyleMask style) {
  auto w = std::shared_ptr<NSWindow>(new NSWindow(contentRect, style, false));
  w->init();
  return w;
}

std::shared_ptr<NSPanel> NSPanel::make(CGRect contentRect, NSWindowStyleMask style) {
  auto w = std::shared_ptr<NSPanel>(new NSPanel(contentRect, style));
  w->init();
  return w;
}

// Here frame_ still holds the content rectangle the caller gave; init() turns it into the frame
// once the bars above the content can be measured. The number comes from a running counter.
NSWindow::NSWindow(CGRect contentRect, NSWindowStyleMask style, bool panel)
    : backing_(std::make_unique<WindowBacking>(this)),
      number_(WindowServer::shared().nextNumber++),
      style_(style),
      panel_(panel),
      frame_(contentRect.standardized()) {}

// The order matters. The menu bar is built before frameRectForContentRect, which adds its height,
// and the frame is settled before the content view is sized from it. For content of 400 by 300
// under a 24 point menu bar, the frame becomes 400 by 324 and the content view 400 by 300.
void NSWindow::init() {
  auto self = std::static_pointer_cast<NSWindow>(shared_from_this());
  WindowServer::shared().all.push_back(self);
  applyHostFrame();
  backing_->rebuildMenuBar();
  frame_ = frameRectForContentRect(frame_);
  setContentView(NSView::make(CGRect(0, 0, frame_.width(), contentRectForFrameRect(frame_).height())));
  applyFrameToBacking();
  setTitle(title_);
  // The window's own menu commands (Close Window, Minimize) reach it along the chain; each is
  // enabled while the window has the button it stands for.
  std::weak_ptr<NSWindow> weak = self;
  // The handlers are stored in the window itself, so they hold it weakly; a shared pointer would
  // keep the window alive for good.
  setActionHandler("performClose:", [weak](NSObject*) { if (auto w = weak.lock()) w->performClose(); });
  setActionHandler("performMiniaturize:", [weak](NSObject*) {
    if (auto w = weak.lock(); w && (w->styleMask() & NSWindowStyle::miniaturizable)) w->miniaturize();
  });
  setMenuItemValidator([weak](NSMenuItem& item) {
    auto w = weak.lock();
    if (!w) return false;
    if (item.action == "performClose:") return (w->styleMask() & NSWindowStyle::closable) != 0;
    if (item.action == "performMiniaturize:") return (w->styleMask() & NSWindowStyle::miniaturizable) != 0;
    return true;
  });
}

// By now the last shared pointer is gone, so this window's own entry in the list of all windows
// reads as expired and is swept out with others like it. remove() takes the raw pointer because no
// shared one can be had in a destructor.
NSWindow::~NSWindow() {
  auto& ws = WindowServer::shared();
  ws.remove(this);
  ws.all.erase(std::remove_if(ws.all.begin(), ws.all.end(), [](auto& w) { return w.expired(); }),
               ws.all.end());
  // The key and main references are weak: an expired one reads as none.
}

// The delegate's method runs before the observers are told, inside the call that made the change,
// so callers must have the window's state in order before they get here.
void NSWindow::notify(const char* name, void (NSWindowDelegate::*method)(NSWindow&)) {
  if (auto d = delegate()) ((*d).*method)(*this);
  notify::NotificationCenter::defaultCenter().post(name, this);
}

void NSWindow::setStyleMask(NSWindowStyleMask style) { style_ = style; }

// title_ keeps the plain text and the badge is added just for display: title Inbox with badge 3
// shows as Inbox [3].
void NSWindow::setTitle(const std::string& title) {
  title_ = title;
  if (!backing_->widget) return;
  // The Dock badge has no place on this desktop but the title.
  const auto& badge = NSApplication::shared().dockTile().badgeLabel;
  backing_->widget->setWindowTitle(qs(badge.empty() ? title : title + " [" + badge + "]"));
}

void NSWindow::setSubtitle(const std::string& subtitle) { subtitle_ = subtitle; }

// The strip is taken from the height alone: y grows upwards, so the lower left corner stays. A
// frame 600 high with a strip of 62 leaves 538 for the content, at the same minY. A frame lower
// than its strip gives a height of 0, not a negative one.
CGRect NSWindow::contentRectForFrameRect(CGRect frame) const {
  double strip = backing_->topStrip();
  return CGRect(frame.minX(), frame.minY(), frame.width(), std::max(0.0, frame.height() - strip));
}

// Undoes contentRectForFrameRect, except where that one stopped at 0: a frame 40 high under a
// strip of 62 comes back 62 high.
CGRect NSWindow::frameRectForContentRect(CGRect content) const {
  double strip = backing_->topStrip();
  return CGRect(content.minX(), content.minY(), content.width(), content.height() + strip);
}

// Clamps the size, then updates the model and after it the widget. When the limits cross, the
// minimum wins: a minimum width of 300 with a maximum of 200 gives the range 300 to 300. The test
// for no change comes after clamping, so asking a window at its smallest size to shrink in place
// does nothing. The second argument is not used.
void NSWindow::setFrame(CGRect frame, bool) {
  frame = frame.standardized();
  frame.size.width = std::clamp(frame.size.width, minSize.width, std::max(minSize.width, maxSize.width));
  frame.size.height = std::clamp(frame.size.height, minSize.height, std::max(minSize.height, maxSize.height));
  if (frame == frame_) return;
  setFrameQuietly(frame);
  applyFrameToBacking();
}

// Quiet towards the widget alone: the delegate and the observers are still told. The content view
// gets its new size before the notices go out, so a handler finds the layout already following the
// frame. Calling it with the current frame lays out the content without a resize or move notice,
// which setToolbar() relies on.
void NSWindow::setFrameQuietly(CGRect frame) {
  CGRect old = frame_;
  frame_ = frame;
  if (contentView_) {
    CGRect content = contentRectForFrameRect(frame_);
    contentView_->setFrame(CGRect(0, 0, content.width(), content.height()));
  }
  if (old.size != frame_.size) notify(NSWindowDidResizeNotification, &NSWindowDelegate::windowDidResize);
  if (old.origin != frame_.origin) notify(NSWindowDidMoveNotification, &NSWindowDelegate::windowDidMove);
  if (!autosaveName_.empty()) saveFrameUsingName(autosaveName_);
  WindowServer::shared().updateOcclusion();
}

void NSWindow::resizedByWindowSystem(CGSize size) {
  // The window system answers the program's resizes late, one report per request: the sizes up
  // to this one are answered.
  if (auto it = std::find(programSizes_.begin(), programSizes_.end(), size); it != programSizes_.end()) {
    // Answers to older requests may have been left out, so they go too: with widths 500, 600 and
    // 700 waiting, a report of 600 leaves 700. Without this list a late answer would pass for a
    // resize by a person.
    programSizes_.erase(programSizes_.begin(), it + 1);
    return;
  }
  // Full screen sizes the window itself; its transitions are no person's resize.
  if (inFullScreenTransition_ || (style_ & NSWindowStyle::fullScreen)) return;
  // The first size from outside opens the live resize and later ones keep it open, so the start
  // notice goes out once per resize.
  if (!inLiveResize_) {
    inLiveResize_ = true;
    notify(NSWindowWillStartLiveResizeNotification, &NSWindowDelegate::windowWillStartLiveResize);
  }
  // A drag (a button held) ends when the button is let go; a resize made without one (the
  // manager's keyboard resize, a maximize) once its size has stood still.
  const uint64_t generation = ++liveResizeGeneration_;
  // The timer holds the window weakly, so a window closed meanwhile is not kept alive by the wait.
  std::weak_ptr<NSWindow> weak = std::static_pointer_cast<NSWindow>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(buttonHeld() ? 0.05 : liveResizeQuietSeconds, [weak, generation] {
    if (auto w = weak.lock()) w->checkLiveResizeEnd(generation);
  });
}

// Each size raises the generation and starts its own timer, and the one carrying the newest number
// is the one that can end the resize. With generations 5, 6 and 7 in quick succession, the timers
// of 5 and 6 find 7 and return.
void NSWindow::checkLiveResizeEnd(uint64_t generation) {
  // A newer size restarted the wait.
  if (!inLiveResize_ || liveResizeGeneration_ != generation) return;
  // The manager's frame takes a drag's events, so a drag still going on is seen by the buttons.
  if (buttonHeld() && visible_) {
    std::weak_ptr<NSWindow> weak = std::static_pointer_cast<NSWindow>(shared_from_this());
    // The same generation goes along, so this polling stops by itself when a new size starts
    // another wait.
    runloop::DispatchQueue::main()->asyncAfter(0.05, [weak, generation] {
      if (auto w = weak.lock()) w->checkLiveResizeEnd(generation);
    });
    return;
  }
  // The flag drops in either case, so the next resize starts afresh, but a window that went off
  // screen or into full screen meanwhile gets no end notice.
  inLiveResize_ = false;
  if (!isVisible() || inFullScreenTransition_ || (style_ & NSWindowStyle::fullScreen)) return;
  notify(NSWindowDidEndLiveResizeNotification, &NSWindowDelegate::windowDidEndLiveResize);
}

// Sends the model's frame to Qt. The size is remembered first, because Qt may report it during
// setGeometry or much later, and resizedByWindowSystem() has to recognise it. A size equal to the
// newest entry is not added twice. QWidget geometry takes integers, hence the rounding.
void NSWindow::applyFrameToBacking() {
  auto* w = backing_->widget.data();
  if (!w) return;
  if (programSizes_.empty() || programSizes_.back() != frame_.size) {
    // A window system that never answers would otherwise grow the list without end.
    if (programSizes_.size() == 8) programSizes_.erase(programSizes_.begin());
    programSizes_.push_back(frame_.size);
  }
  CGRect q = flipScreenRect(frame_);
  // Raised before the minimum size is set, since a larger minimum can itself resize the widget.
  w->applying = true;
  // The window manager is told the smallest size too, so a person's resize stops there as well.
  w->setMinimumSize(int(std::ceil(std::min(minSize.width, 1e6))), int(std::ceil(std::min(minSize.height, 1e6))));
  w->setGeometry(int(std::lround(q.minX())), int(std::lround(q.minY())),
                 int(std::lround(q.width())), int(std::lround(q.height())));
  w->applying = false;
}

// Two thirds of the free height go below the window and one third above. With 900 points of
// visible height and a window of 300, the bottom edge lands 400 above the lower edge and 200 stay
// free on top. Without a screen the window stays where it is.
void NSWindow::center() {
  auto s = screen();
  if (!s) s = NSScreen::mainScreen();
  if (!s) return;
  CGRect v = s->visibleFrame;
  CGRect f(std::round(v.midX() - frame_.width() / 2), std::round(v.minY() + (v.height() - frame_.height()) * 2 / 3),
           frame_.width(), frame_.height());
  // A window taller than the screen would put its title bar above it.
  setFrame(constrainFrameRect(f, s, false));
}

// Swaps the content view in both trees, the model's and Qt's. The old view is cut off from the
// window first and its widget loses its parent; otherwise the old widget would stay in the central
// widget. A null view leaves the window without content, which setFrameQuietly() and sendEvent()
// test for.
void NSWindow::setContentView(const std::shared_ptr<NSView>& view) {
  if (contentView_) {
    contentView_->setWindowRecursive({});
    if (contentView_->backing().widget) contentView_->backing().widget->setParent(nullptr);
  }
  contentView_ = view;
  if (!view) return;
  view->removeFromSuperview();
  if (view->backing().widget && backing_->central) {
    view->backing().widget->setParent(backing_->central);
    view->backing().widget->show();
  }
  CGRect content = contentRectForFrameRect(frame_);
  view->setFrame(CGRect(0, 0, content.width(), content.height()));
  view->applyGeometry();
  view->setWindowRecursive(std::static_pointer_cast<NSWindow>(shared_from_this()));
  // The window comes after its content view in the responder chain, so a key the views pass on can
  // reach keyDown() here.
  view->setNextResponder(std::static_pointer_cast<NSResponder>(shared_from_this()));
}

// The host frame comes first, since its stay-on-top flag depends on the level. A window on screen
// is then placed again, because its old place belonged to the old level.
void NSWindow::setLevel(NSWindowLevel level) {
  level_ = level;
  applyHostFrame();
  if (visible_) {
    WindowServer::shared().place(std::static_pointer_cast<NSWindow>(shared_from_this()),
                                 NSWindowOrderingMode::above, 0);
    WindowServer::shared().syncStacking();
    WindowServer::shared().updateOcclusion();
  }
}

// The host's frame goes away when nothing in it would show: title hidden, title bar transparent,
// content running under it and the three buttons hidden. One visible button is enough to keep it.
// An untitled window has no frame whatever the rest says.
bool NSWindow::hasHostFrame() const {
  if (!(style_ & NSWindowStyle::titled)) return false;
  const bool nothingShown = titleVisibility_ == NSWindowTitleVisibility::hidden && titlebarTransparent_ &&
                            (style_ & NSWindowStyle::fullSizeContentView) && buttonsHidden_[0] && buttonsHidden_[1] &&
                            buttonsHidden_[2];
  return !nothingShown;
}

// Works out the flags from panel, frame and level, and stops if the widget has them already. That
// spares a window the hiding and showing that setWindowFlags() brings, so the setters can call
// this without a test of their own.
void NSWindow::applyHostFrame() {
  QWidget* w = backing_->widget;
  if (!w) return;
  Qt::WindowFlags flags = panel_ ? Qt::Tool : Qt::Window;
  if (!hasHostFrame()) flags |= Qt::FramelessWindowHint;
  if (level_ > NSWindowLevels::normal) flags |= Qt::WindowStaysOnTopHint;
  // Only the bits the model decides (Qt adds its own hints to a window's flags).
  constexpr Qt::WindowFlags decided = Qt::WindowType_Mask | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
  if ((w->windowFlags() & decided) == flags) return;
  // The toolkit takes a window with new flags off the screen: it comes back where it was.
  w->setWindowFlags(flags);
  if (visible_ && !miniaturized_) {
    backing_->widget->applying = true;
    WindowServer::shared().noteActivationRequest(backing_->widget.data(), true);
    applyCollectionHints(false);
    w->show();
    backing_->widget->applying = false;
    // The window manager may give a window shown again another place, so the model's frame is sent
    // once more.
    applyFrameToBacking();
    WindowServer::shared().syncStacking();
  }
}

void NSWindow::setTitleVisibility(NSWindowTitleVisibility visibility) {
  titleVisibility_ = visibility;
  applyHostFrame();
}

void NSWindow::setTitlebarAppearsTransparent(bool transparent) {
  titlebarTransparent_ = transparent;
  applyHostFrame();
}

bool NSWindow::isStandardWindowButtonHidden(NSWindowButton button) const { return buttonsHidden_[int(button)]; }

void NSWindow::setStandardWindowButtonHidden(NSWindowButton button, bool hidden) {
  buttonsHidden_[int(button)] = hidden;
  applyHostFrame();
}

void NSWindow::setCollectionBehavior(NSWindowCollectionBehavior behavior) {
  collectionBehavior_ = behavior;
  if (visible_ && !miniaturized_) applyCollectionHints(true);
}

// Once a behaviour was sent, going back to the default has to be sent as well, to take the old
// hints off; collectionHinted_ remembers that. A window that kept the default from the start is
// left alone.
void NSWindow::applyCollectionHints(bool mapped) {
  if (!backing_->widget || (!collectionBehavior_ && !collectionHinted_) || !X11WindowHints::available()) return;
  X11WindowHints::applyCollectionBehavior(backing_->widget.data(), collectionBehavior_, mapped);
  collectionHinted_ = collectionBehavior_ != NSWindowCollection::defaultBehavior;
}

// Fades from the opacity drawn now, not from the last target, so a second call during a fade goes
// on without a jump: from 0.2 to 1.0, a factor of 0.5 draws 0.6. Each call raises the generation,
// and a running fade that sees a newer one stops. An infinite or not-a-number value counts as 1.
// If no animation starts, the target is drawn at once.
void NSWindow::setAlphaValue(double alpha) {
  alpha_ = std::clamp(std::isfinite(alpha) ? alpha : 1.0, 0.0, 1.0);
  const uint64_t generation = ++alphaGeneration_;
  const double from = drawnAlpha_, target = alpha_;
  auto draw = [](NSWindow& w, double a) {
    w.drawnAlpha_ = a;
    if (w.backing_->widget) w.backing_->widget->setWindowOpacity(a);
  };
  if (from != target) {
    std::weak_ptr<NSObject> weak = weak_from_this();
    if (animatePresentation([weak, generation, from, target, draw](double f) {
          auto w = std::static_pointer_cast<NSWindow>(weak.lock());
          if (!w || w->alphaGeneration_ != generation) return false;
          draw(*w, from + (target - from) * f);
          return true;
        }))
      return;
  }
  draw(*this, target);
}

void NSWindow::orderWindow(NSWindowOrderingMode mode, int relativeTo) {
  if (mode == NSWindowOrderingMode::out) {
    orderOut();
    return;
  }
  // The toolkit's own Tab (in text controls) follows the loop from the first time it shows.
  if (autorecalculatesKeyViewLoop) recalculateKeyViewLoop();
  auto self = std::static_pointer_cast<NSWindow>(shared_from_this());
  auto& ws = WindowServer::shared();
  // The old state is kept because the widget needs showing just on the way from hidden to shown; a
  // window already up is merely reordered. For a miniaturized window the model becomes visible
  // while the widget stays down until deminiaturize().
  bool wasVisible = visible_;
  visible_ = true;
  hiddenByDeactivation_ = false;
  ws.place(self, mode, relativeTo);
  if (!wasVisible && backing_->widget && !miniaturized_) {
    backing_->widget->applying = true;
    WindowServer::shared().noteActivationRequest(backing_->widget.data(), true);
    applyCollectionHints(false);
    backing_->widget->show();
    backing_->widget->applying = false;
    applyFrameToBacking();
  }
  ws.syncStacking();
  // The first window on screen that may be main becomes main when there is none.
  if (!ws.main.lock() && canBecomeMainWindow() && !isSheet()) ws.setMain(self);
  ws.updateOcclusion();
}

void NSWindow::orderFront() { orderWindow(NSWindowOrderingMode::above, 0); }
void NSWindow::orderBack() { orderWindow(NSWindowOrderingMode::below, 0); }

// The window drops its visible_ flag and leaves the server's order before a new key and main
// window are chosen, so the choice is made among the rest.
void NSWindow::orderOut() {
  // Ordered out while the deactivation keeps it hidden (or closed): it stays out.
  hiddenByDeactivation_ = false;
  if (!visible_) return;
  visible_ = false;
  auto& ws = WindowServer::shared();
  ws.remove(this);
  if (backing_->widget) {
    backing_->widget->applying = true;
    backing_->widget->hide();
    backing_->widget->applying = false;
  }
  ws.chooseNewKeyAndMain(this);
  ws.updateOcclusion();
}

// The window is ordered front before it asks for key and main, because makeKeyWindow() and
// makeMainWindow() do nothing for a window that is not visible.
void NSWindow::makeKeyAndOrderFront() {
  if (miniaturized_) deminiaturize();
  orderFront();
  // A window the person minimised through the window manager comes back too, keeping its
  // maximised or full-screen state.
  if (QWidget* w = backing_->widget.data(); w && visible_ && (w->windowState() & Qt::WindowMinimized)) {
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->show();
    w->raise();
    w->activateWindow();
  }
  makeKeyWindow();
  if (canBecomeMainWindow()) makeMainWindow();
}

void NSWindow::makeKeyWindow() {
  if (!canBecomeKeyWindow() || !visible_) return;
  WindowServer::shared().setKey(std::static_pointer_cast<NSWindow>(shared_from_this()));
}

void NSWindow::makeMainWindow() {
  if (!canBecomeMainWindow() || !visible_) return;
  WindowServer::shared().setMain(std::static_pointer_cast<NSWindow>(shared_from_this()));
}

bool NSWindow::isKeyWindow() const { return WindowServer::shared().key.lock().get() == this; }
bool NSWindow::isMainWindow() const { return WindowServer::shared().main.lock().get() == this; }

bool NSWindow::canBecomeKeyWindow() const {
  // Borderless windows take no keys; a window whose sheet is up hands them to the sheet.
  return (style_ & NSWindowStyle::titled) != 0 || isSheet();
}

bool NSWindow::canBecomeMainWindow() const {
  return !panel_ && (style_ & NSWindowStyle::titled) != 0 && !isSheet();
}

bool NSPanel::canBecomeKeyWindow() const {
  if (becomesKeyOnlyIfNeeded) return false;
  return NSWindow::canBecomeKeyWindow();
}

void NSPanel::setFloatingPanel(bool floating) {
  setLevel(floating ? NSWindowLevels::floating : NSWindowLevels::normal);
}

// The close box and the menu command come through here, where the style mask or the delegate can
// refuse. close() itself asks nobody.
void NSWindow::performClose() {
  if (!(style_ & NSWindowStyle::closable)) return;
  if (auto d = delegate(); d && !d->windowShouldClose(*this)) return;
  close();
}

void NSWindow::close() {
  auto keep = shared_from_this();  // observers may drop the last reference
  notify(NSWindowWillCloseNotification, &NSWindowDelegate::windowWillClose);
  orderOut();
  auto& app = NSApplication::shared();
  if (auto d = app.delegate(); d && d->applicationShouldTerminateAfterLastWindowClosed()) {
    // Runs after orderOut(), so the closing window no longer counts. Panels do not count either:
    // with just a panel left on screen the application still ends, provided its delegate wants
    // that.
    bool any = false;
    for (auto& w : WindowServer::shared().ordered())
      if (w->isVisible() && !(w->panel_)) any = true;
    if (!any) app.terminate();
  }
}

// With no responder set, or one already destroyed, the window itself stands in, so key events have
// a receiver. The cast is needed because shared_from_this() in a const method gives a pointer to
// const.
std::shared_ptr<NSResponder> NSWindow::firstResponder() const {
  if (auto r = firstResponder_.lock()) return r;
  return std::const_pointer_cast<NSWindow>(
      std::static_pointer_cast<const NSWindow>(shared_from_this()));
}

bool NSWindow::makeFirstResponder(const std::shared_ptr<NSResponder>& responder) {
  auto current = firstResponder_.lock();
  if (current == responder) {
    // The toolkit may have moved its focus meanwhile (a menu bar closed with Esc keeps it, and
    // the next key would open its menu): the keys go back to the responder.
    auto view = std::dynamic_pointer_cast<NSView>(responder);
    QWidget* w = view ? view->backing().widget.data() : backing_->widget.data();
    if (QWidget* held = w ? w->window()->focusWidget() : nullptr; w && held != w && !w->isAncestorOf(held))
      w->setFocus(Qt::OtherFocusReason);
    return true;
  }
  // The old responder may refuse, and then nothing has changed. If the new one refuses, the old
  // one has already resigned, so the keys fall to the window instead of going back.
  if (current && !current->resignFirstResponder()) return false;
  if (responder && responder.get() != this) {
    if (!responder->acceptsFirstResponder() || !responder->becomeFirstResponder()) {
      firstResponder_.reset();
      return false;
    }
    firstResponder_ = responder;
    if (auto view = std::dynamic_pointer_cast<NSView>(responder); view && view->backing().widget)
      view->backing().widget->setFocus(Qt::OtherFocusReason);
  } else {
    firstResponder_.reset();
    if (backing_->widget) backing_->widget->setFocus(Qt::OtherFocusReason);
  }
  return true;
}

namespace {
// The deepest view under `view` whose widget holds the toolkit's focus widget.
std::shared_ptr<NSView> viewHoldingFocus(const std::shared_ptr<NSView>& view, QWidget* focus) {
  QWidget* w = view->backing().widget;
  // The focus may sit in a widget nested inside the view's own, so descendants count too. The
  // subviews are tried first, and the view itself is the answer if none of them matches.
  if (!w || !(w == focus || w->isAncestorOf(focus))) return nullptr;
  for (auto& sub : view->subviews())
    if (auto deeper = viewHoldingFocus(sub, focus)) return deeper;
  return view;
}

// Goes depth first, parent before children. A hidden view ends the walk for its subtree, so what
// lies inside it stays out of the loop even if not hidden itself.
void collectKeyViews(const std::shared_ptr<NSView>& view, std::vector<std::shared_ptr<NSView>>& out) {
  if (view->isHidden()) return;
  if (view->acceptsFirstResponder()) out.push_back(view);
  for (auto& sub : view->subviews()) collectKeyViews(sub, out);
}
}  // namespace

// Finds the view from which Tab moves on. The cast gives null when the window itself is first
// responder, which the callers take as no view. A focus that Qt moved by itself overrides the
// model's responder, but the content view does not count there, being the container of the rest.
std::shared_ptr<NSView> NSWindow::keyViewStart() {
  if (autorecalculatesKeyViewLoop) recalculateKeyViewLoop();
  auto start = std::dynamic_pointer_cast<NSView>(firstResponder());
  // A click or a Tab the toolkit handled itself may have put its focus into another control.
  if (QWidget* focus = backing_->widget ? backing_->widget->focusWidget() : nullptr; focus && contentView_)
    if (auto held = viewHoldingFocus(contentView_, focus); held && held != contentView_ && held->acceptsFirstResponder())
      start = held;
  return start;
}

void NSWindow::selectNextKeyView() {
  auto start = keyViewStart();
  // With no view taking the keys, Tab goes to the initial first responder or the loop's first.
  bool fromNothing = !start;
  if (!start) start = initialFirstResponder();
  if (!start) start = firstKeyView_.lock();
  if (!start) {
    if (toolbar_) toolbar_->focusSearchField();
    return;
  }
  // Follow the loop until a view that can take the keys, at most once around. Going round past
  // the loop's first view passes the tool bar's search field, which sits above the content.
  auto first = firstKeyView_.lock();
  bool wrapped = false;
  // With nothing focused, the starting view is itself a candidate; otherwise the search begins
  // after it.
  auto v = fromNothing && start->canBecomeKeyView() ? start : start->nextKeyView();
  // The cap of 1000 steps ends the walk where the links form a ring that does not come back to
  // start, such as A to B to C to B.
  for (int i = 0; v && i < 1000; v = v->nextKeyView(), ++i) {
    if (!fromNothing && (v == first || v == start)) wrapped = true;
    if (wrapped && toolbar_ && toolbar_->focusSearchField()) return;
    if (v->canBecomeKeyView()) {
      makeFirstResponder(v);
      return;
    }
    if (v == start) return;
  }
  if (!fromNothing && toolbar_) toolbar_->focusSearchField();
}

void NSWindow::selectPreviousKeyView() {
  auto start = keyViewStart();
  if (!start) return;
  auto first = firstKeyView_.lock();
  int i = 0;
  // Here at is the view being left and v the one being entered. The search field's turn depends on
  // at, since stepping back from the loop's first view is what leads above the content.
  for (auto at = start, v = start->previousKeyView(); i < 1000; at = v, v = v->previousKeyView(), ++i) {
    // Back past the loop's first view is the tool bar's search field.
    if ((at == first || !v || v == start) && toolbar_ && toolbar_->focusSearchField()) return;
    if (!v || v == start) return;
    if (v->canBecomeKeyView()) {
      makeFirstResponder(v);
      return;
    }
  }
}

void NSWindow::selectKeyViewFromToolbar(bool forward) {
  if (autorecalculatesKeyViewLoop) recalculateKeyViewLoop();
  auto first = firstKeyView_.lock();
  // Forward enters the loop at its first view, backward at the one before it, which in a closed
  // loop is the last. The i > 0 test below lets forward begin on the first view without ending at
  // once.
  auto v = first ? (forward ? first : first->previousKeyView()) : nullptr;
  for (int i = 0; v && i < 1000; v = forward ? v->nextKeyView() : v->previousKeyView(), ++i) {
    if (v->canBecomeKeyView()) {
      makeFirstResponder(v);  // the toolkit's focus leaves the field even for the same responder
      return;
    }
    if (i > 0 && v == first) return;
  }
  // No loop: the keys go back to the view that had them, else the initial first responder.
  auto back = std::dynamic_pointer_cast<NSView>(firstResponder());
  if (!back) back = initialFirstResponder();
  if (back) makeFirstResponder(back);
}

// Rebuilds the loop from where the views lie. Links set earlier by hand on these views are
// overwritten, so a window with an order of its own needs autorecalculatesKeyViewLoop off.
void NSWindow::recalculateKeyViewLoop() {
  if (!contentView_) return;
  std::vector<std::shared_ptr<NSView>> views;
  collectKeyViews(contentView_, views);
  struct Placed {
    std::shared_ptr<NSView> view;
    CGRect frame;
  };
  std::vector<Placed> placed;
  for (auto& v : views) placed.push_back({v, v->convertRectToView(v->bounds(), nullptr)});
  // Window coordinates grow upwards: a higher top edge comes first; a row's views left to right.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    double ta = a.frame.maxY(), tb = b.frame.maxY();
    if (std::abs(ta - tb) > 0.5) return ta > tb;
    return a.frame.minX() < b.frame.minX();
  });
  firstKeyView_ = placed.empty() ? nullptr : placed.front().view;
  for (size_t i = 0; i < placed.size(); ++i) {
    // The remainder closes the ring: with three views, index 2 links to 3 % 3 = 0, and a lone view
    // links to itself.
    placed[i].view->setNextKeyView(placed[(i + 1) % placed.size()].view);
    if (QWidget* w = placed[i].view->backing().widget; w && dynamic_cast<ViewWidget*>(w))
      w->setFocusPolicy(Qt::StrongFocus);  // a plain view in the loop takes the toolkit's Tab too
  }
  // Qt's own tab chain is set pair by pair in the same order. setTabOrder() needs both widgets in
  // one window, hence the test. Writing i + 1 < size also covers an empty list, where size - 1
  // would wrap round.
  for (size_t i = 0; i + 1 < placed.size(); ++i) {
    QWidget* a = placed[i].view->backing().widget;
    QWidget* b = placed[i + 1].view->backing().widget;
    if (a && b && a->window() == b->window()) QWidget::setTabOrder(a, b);
  }
}

// Key code 48 walks the key view loop, backwards with Shift, unless Control or Command is held;
// other keys go to the base class. While the tool bar holds the focus, the walk enters the loop at
// its ends instead of going on from the current responder.
void NSWindow::keyDown(const NSEvent& event) {
  if (event.keyCode == 48 && !(event.modifierFlags & (NSEventModifierFlag::control | NSEventModifierFlag::command))) {
    if (toolbar_ && toolbar_->holdsFocus())
      selectKeyViewFromToolbar(!(event.modifierFlags & NSEventModifierFlag::shift));
    else if (event.modifierFlags & NSEventModifierFlag::shift)
      selectPreviousKeyView();
    else
      selectNextKeyView();
    return;
  }
  NSResponder::keyDown(event);
}

namespace {
// `moved` collects who got the move through a tracking area, so nobody gets one move twice.
// The pointer is over no view of the subtree (it is hidden, or the pointer left the window): the
// areas that had it inside are left, so that they do not claim it when it comes back.
void leaveSubtree(NSView& view, const NSEvent& event) {
  for (auto& area : view.trackingAreas()) {
    if (!area.inside) continue;
    // Cleared even when the owner is gone or wants no exit event, so that a later trackMoves()
    // sees a fresh entry.
    area.inside = false;
    auto owner = area.owner.lock();
    if (!owner || !(area.options & NSTrackingArea::mouseEnteredAndExited)) continue;
    NSEvent e = event;
    e.type = NSEventType::mouseExited;
    owner->mouseExited(e);
  }
  for (auto& sub : view.subviews()) leaveSubtree(*sub, event);
}

void trackMoves(NSView& view, const NSEvent& event, bool keyWindow, std::vector<NSResponder*>& moved) {
  if (view.isHidden()) {
    leaveSubtree(view, event);
    return;
  }
  CGPoint local = view.convertPointFromView(event.locationInWindow, nullptr);
  for (auto& area : view.trackingAreas()) {
    if ((area.options & NSTrackingArea::activeInKeyWindow) && !keyWindow) continue;
    // With inVisibleRect the area follows the view's present bounds, and its stored rectangle is
    // ignored.
    CGRect r = (area.options & NSTrackingArea::inVisibleRect) ? view.bounds() : area.rect;
    bool inside = r.contains(local);
    auto owner = area.owner.lock();
    if (!owner) continue;
    NSEvent e = event;
    if (inside != area.inside && (area.options & NSTrackingArea::mouseEnteredAndExited)) {
      area.inside = inside;
      e.type = inside ? NSEventType::mouseEntered : NSEventType::mouseExited;
      inside ? owner->mouseEntered(e) : owner->mouseExited(e);
    }
    area.inside = inside;
    // Comes after the entry above, so an owner that wants both hears mouseEntered before its first
    // move.
    if (inside && (area.options & NSTrackingArea::mouseMoved)) {
      moved.push_back(owner.get());
      owner->mouseMoved(event);
    }
  }
  // Subviews are visited even when the pointer lies outside this view, since areas it has just
  // left still need their exit.
  for (auto& sub : view.subviews()) trackMoves(*sub, event, keyWindow, moved);
}
}  // namespace

// No more moves arrive once the pointer is outside, so areas still marked as inside are closed
// from here. The event names the window, but no position is filled in.
void NSWindow::pointerLeft() {
  if (!contentView_) return;
  NSEvent e;
  e.type = NSEventType::mouseExited;
  e.window = std::static_pointer_cast<NSWindow>(shared_from_this());
  e.windowNumber = windowNumber();
  leaveSubtree(*contentView_, e);
}

void NSWindow::sendEvent(const NSEvent& event) {
  auto self = std::static_pointer_cast<NSWindow>(shared_from_this());
  auto hit = [&]() -> std::shared_ptr<NSView> {
    return contentView_ ? contentView_->hitTest(event.locationInWindow) : nullptr;
  };
  switch (event.type) {
    case NSEventType::keyDown:
    case NSEventType::keyUp:
    case NSEventType::flagsChanged:
      firstResponder()->dispatchEvent(event);
      return;
    case NSEventType::leftMouseDown:
    case NSEventType::rightMouseDown:
    case NSEventType::otherMouseDown: {
      if (ignoresMouseEvents) return;
      // A press in a background window both brings it forward and goes on to the view below.
      if (!isKeyWindow() && canBecomeKeyWindow()) makeKeyAndOrderFront();
      auto view = hit();
      // A drag on the background goes to the window manager when the view lets the window move and
      // does not take the keys itself. Once startSystemMove() accepts, the manager has the rest of
      // the drag, so no view is kept for it. If it declines, the press is handled like any other.
      if (event.type == NSEventType::leftMouseDown && isMovableByWindowBackground && view &&
          view->mouseDownCanMoveWindow() && !view->acceptsFirstResponder() && backing_->widget &&
          backing_->widget->windowHandle() && backing_->widget->windowHandle()->startSystemMove()) {
        mouseDownView_.reset();
        return;
      }
      // Held weakly: if the view is freed during a drag, the rest of the drag goes to whatever
      // lies under the pointer.
      mouseDownView_ = view;
      if (!view) return;
      if (event.type == NSEventType::leftMouseDown && view->acceptsFirstResponder())
        makeFirstResponder(view);
      view->dispatchEvent(event);
      return;
    }
    case NSEventType::leftMouseUp:
    case NSEventType::rightMouseUp:
    case NSEventType::otherMouseUp:
    case NSEventType::leftMouseDragged:
    case NSEventType::rightMouseDragged:
    case NSEventType::otherMouseDragged: {
      // Drags and the release go to the view the press went to.
      auto view = mouseDownView_.lock();
      if (!view) view = hit();
      if (view) view->dispatchEvent(event);
      return;
    }
    case NSEventType::scrollWheel:
      if (auto view = hit()) view->dispatchEvent(event);
      return;
    case NSEventType::mouseMoved: {
      if (contentView_) {
        std::vector<NSResponder*> moved;
        trackMoves(*contentView_, event, isKeyWindow(), moved);
        if (auto view = hit()) {
          if (auto c = view->cursorAt(view->convertPointFromView(event.locationInWindow, nullptr)))
            c->set();
          // One move is one event to a view: its movement (deltaX) must not count twice.
          if (acceptsMouseMovedEvents && std::find(moved.begin(), moved.end(), view.get()) == moved.end())
            view->dispatchEvent(event);
        }
      }
      return;
    }
    default:
      return;
  }
}

void NSWindow::invalidateCursorRectsForView(NSView& view) {
  view.discardCursorRects();
  view.resetCursorRects();
}

// --- Sheets ---------------------------------------------------------------------------------

void NSWindow::beginSheet(const std::shared_ptr<NSWindow>& sheet,
                          std::function<void(NSModalResponse)> completion) {
  if (!sheet || sheet.get() == this) return;
  sheets_.push_back({sheet, std::move(completion)});
  if (sheets_.size() > 1) return;  // waits for the one attached
  auto self = std::static_pointer_cast<NSWindow>(shared_from_this());
  sheet->sheetParent_ = self;
  sheet->level_ = level_;
  // Hangs from the top of the parent's content, centred.
  CGRect content = contentRectForFrameRect(frame_);
  // With content from x 100 to 900 and a sheet 300 wide, the sheet starts at 500 - 150 = 350. As y
  // grows upwards, maxY less the sheet's height makes the two top edges meet.
  sheet->setFrame(CGRect(std::round(content.midX() - sheet->frame().width() / 2),
                         content.maxY() - sheet->frame().height(), sheet->frame().width(),
                         sheet->frame().height()));
  if (sheet->backing_->widget && backing_->widget) {
    // Qt::Dialog keeps the child a window of its own instead of embedding it in the parent. Both
    // calls come before the sheet is shown, since a modality change has no effect on a visible
    // widget until it is hidden and shown again.
    sheet->backing_->widget->setParent(backing_->widget, Qt::Dialog);
    sheet->backing_->widget->setWindowModality(Qt::WindowModal);
  }
  sheet->orderWindow(NSWindowOrderingMode::above, number_);
  WindowServer::shared().setKey(self);  // goes to the sheet
}

// A sheet that is not in the list is ignored, so ending one twice does nothing the second time.
// The entry is moved out before the erase, which would otherwise destroy the completion.
void NSWindow::endSheet(const std::shared_ptr<NSWindow>& sheet, NSModalResponse returnCode) {
  auto it = std::find_if(sheets_.begin(), sheets_.end(), [&](auto& p) { return p.sheet == sheet; });
  if (it == sheets_.end()) return;
  bool attached = it == sheets_.begin();
  auto pending = std::move(*it);
  sheets_.erase(it);
  if (attached) {
    auto self = std::static_pointer_cast<NSWindow>(shared_from_this());
    // Asked before orderOut(), which has a new key window chosen; afterwards the answer would be
    // lost.
    bool wasKey = sheet->isKeyWindow();
    sheet->orderOut();
    sheet->sheetParent_.reset();
    if (sheet->backing_->widget) sheet->backing_->widget->setParent(nullptr, Qt::Window);
    if (wasKey && visible_) WindowServer::shared().setKey(self);
  }
  if (pending.completion) pending.completion(returnCode);
  if (attached && !sheets_.empty()) {
    auto next = std::move(sheets_.front());
    sheets_.erase(sheets_.begin());
    beginSheet(next.sheet, std::move(next.completion));
  }
}

std::shared_ptr<NSWindow> NSWindow::attachedSheet() const {
  return sheets_.empty() ? nullptr : sheets_.front().sheet;
}

// --- Miniaturize, zoom, full screen ---------------------------------------------------------

void NSWindow::miniaturize() {
  if (miniaturized_ || !(style_ & NSWindowStyle::miniaturizable)) return;
  // A miniaturized window keeps visible_ set. The two flags are separate, and orderWindow() and
  // applyHostFrame() test both before they show the widget.
  miniaturized_ = true;
  if (backing_->widget && visible_) backing_->widget->showMinimized();
  WindowServer::shared().chooseNewKeyAndMain(this);
  notify(NSWindowDidMiniaturizeNotification, &NSWindowDelegate::windowDidMiniaturize);
  WindowServer::shared().updateOcclusion();
}

void NSWindow::deminiaturize() {
  if (!miniaturized_) return;
  // Cleared before the call to makeKeyAndOrderFront(), which calls back here while the flag is
  // set.
  miniaturized_ = false;
  if (backing_->widget && visible_) backing_->widget->showNormal();
  notify(NSWindowDidDeminiaturizeNotification, &NSWindowDelegate::windowDidDeminiaturize);
  makeKeyAndOrderFront();
}

namespace {
// The delegate's frame comes first if it gives one, then the visible area of the window's screen
// or of the main screen. With no screen at all the window's present frame is the proposal.
CGRect standardFrameFor(NSWindow& w) {
  auto s = w.screen();
  if (!s) s = NSScreen::mainScreen();
  CGRect standard = s ? s->visibleFrame : w.frame();
  if (auto d = w.delegate())
    if (auto f = d->windowWillUseStandardFrame(w, standard)) standard = *f;
  return standard;
}
}  // namespace

bool NSWindow::isZoomed() const {
  return frame_ == standardFrameFor(const_cast<NSWindow&>(*this));
}

// The frame before zooming is kept for the way back. A window that fills the standard frame
// without having been zoomed has nothing to go back to, so it takes the second branch.
void NSWindow::zoom() {
  if (!(style_ & NSWindowStyle::resizable)) return;
  if (isZoomed() && zoomRestore_) {
    setFrame(*zoomRestore_);
    zoomRestore_.reset();
  } else {
    zoomRestore_ = frame_;
    setFrame(standardFrameFor(*this));
  }
}

void NSWindow::toggleFullScreen() {
  if (inFullScreenTransition_) return;
  bool entering = !(style_ & NSWindowStyle::fullScreen);
  auto d = delegate();
  // A window takes full screen when its behaviour makes it primary, or says nothing of it.
  const bool primary = (collectionBehavior_ & NSWindowCollection::fullScreenPrimary) ||
                       !(collectionBehavior_ & (NSWindowCollection::fullScreenAuxiliary | NSWindowCollection::fullScreenNone));
  // Entering can be refused, leaving cannot. With the auxiliary bit alone primary is false; with
  // none of the full screen bits, or with primary among them, it is true.
  if (entering && (!(style_ & NSWindowStyle::resizable) || !primary || panel_ || !visible_)) {
    if (d) d->windowDidFailToEnterFullScreen(*this);
    return;
  }
  notify(entering ? NSWindowWillEnterFullScreenNotification : NSWindowWillExitFullScreenNotification,
         entering ? &NSWindowDelegate::windowWillEnterFullScreen
                  : &NSWindowDelegate::windowWillExitFullScreen);
  // Raised before the frame changes, so the sizes that follow are not taken for a live resize, and
  // a second toggle is turned away until finishFullScreen().
  inFullScreenTransition_ = true;
  if (entering) {
    fullScreenRestore_ = frame_;
    style_ |= NSWindowStyle::fullScreen;
    auto s = screen();
    if (s) setFrame(s->frame);
    if (backing_->widget) backing_->widget->showFullScreen();
  } else {
    style_ &= ~NSWindowStyle::fullScreen;
    if (backing_->widget) backing_->widget->showNormal();
    if (fullScreenRestore_) setFrame(*fullScreenRestore_);
    fullScreenRestore_.reset();
  }
  // The transition ends on a later turn of the main queue, as the system's animation does.
  std::weak_ptr<NSWindow> weak = std::static_pointer_cast<NSWindow>(shared_from_this());
  runloop::DispatchQueue::main()->async([weak, entering] {
    if (auto w = weak.lock()) w->finishFullScreen(entering);
  });
}

void NSWindow::finishFullScreen(bool entering) {
  // Dropped before the notices go out, so a handler can toggle again at once.
  inFullScreenTransition_ = false;
  notify(entering ? NSWindowDidEnterFullScreenNotification : NSWindowDidExitFullScreenNotification,
         entering ? &NSWindowDelegate::windowDidEnterFullScreen
                  : &NSWindowDelegate::windowDidExitFullScreen);
}

// The old bar is hidden and loses its parent first, because topStrip() counts the tool bars that
// are direct children of the widget. Then the new one is attached, and the content is laid out
// last, when the strip has its new height.
void NSWindow::setToolbar(const std::shared_ptr<NSToolbar>& toolbar) {
  if (toolbar_ && toolbar_->backing().bar) {
    toolbar_->backing().bar->hide();
    toolbar_->backing().bar->setParent(nullptr);
  }
  toolbar_ = toolbar;
  if (toolbar) toolbar->attach(std::static_pointer_cast<NSWindow>(shared_from_this()));
  setFrameQuietly(frame_);  // the content area changed
}

bool NSWindow::showsMainMenu() const {
  return !panel_ && (style_ & NSWindowStyle::titled) && !isSheet();
}

std::vector<std::shared_ptr<NSWindow>> NSWindow::orderedWindows() {
  return WindowServer::shared().ordered();
}

std::vector<int> NSWindow::windowNumbers() {
  std::vector<int> out;
  for (auto& w : WindowServer::shared().ordered()) out.push_back(w->windowNumber());
  return out;
}

std::shared_ptr<NSWindow> NSWindow::windowWithNumber(int number) {
  // Looks through the living windows whether on screen or not, unlike windowNumbers(), which
  // follows the server's order.
  for (auto& weak : WindowServer::shared().all)
    if (auto w = weak.lock(); w && w->windowNumber() == number) return w;
  return nullptr;
}

// Expired references are skipped. The shared pointers returned keep their windows alive while the
// caller holds the list.
std::vector<std::shared_ptr<NSWindow>> NSWindow::allWindows() {
  std::vector<std::shared_ptr<NSWindow>> out;
  for (auto& weak : WindowServer::shared().all)
    if (auto w = weak.lock()) out.push_back(w);
  return out;
}

}  // namespace ui
