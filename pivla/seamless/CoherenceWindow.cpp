/*
 * Keeps a host panel in step with one guest window and passes what the host does to it back. make
 * builds the panel and init wires it up; after that apply takes each update in a fixed order:
 * frame, level, contents, card mask, title. In the other direction the delegate, the action
 * handlers and the key hook look up the weakly held controller and hand the event on, or leave it
 * once the controller is gone. Closing and minimizing are therefore only requests to the guest,
 * and the panel itself goes away in detach.
 */
#include "pivla/seamless/CoherenceWindow.h"

#include <cstdlib>
#include <iostream>

#include "pivla/seamless/CoherenceController.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "vmm/seamless/CoherenceAppearance.h"

namespace pivla {

namespace {

using davoz::GuestWindowKind;

// The content view runs under the transparent title bar, so the guest's pixels can fill the full
// height of the panel.
constexpr ui::NSWindowStyleMask kAppStyle = ui::NSWindowStyle::titled | ui::NSWindowStyle::fullSizeContentView;
constexpr ui::NSWindowStyleMask kPopupStyle = ui::NSWindowStyle::nonactivatingPanel;

// The panel is its own delegate in spirit; the platform keeps delegates apart from windows, so a
// small object forwards the notifications to it.
class PanelDelegate : public ui::NSWindowDelegate {
 public:
  explicit PanelDelegate(std::weak_ptr<CoherenceWindow> panel) : panel_(std::move(panel)) {}
  void windowDidBecomeKey(ui::NSWindow&) override {
    auto p = panel_.lock();
    if (!p) return;
    if (auto c = p->controller.lock()) c->windowBecameKey(*p);
  }
  // The release of a key still held down goes to whichever window is key next, so without this the
  // guest would go on seeing the key pressed.
  void windowDidResignKey(ui::NSWindow&) override {
    auto p = panel_.lock();
    if (!p) return;
    if (auto c = p->controller.lock()) c->releaseHeldGuestKeys();
  }
  void windowDidMove(ui::NSWindow&) override { moved(); }
  void windowDidResize(ui::NSWindow&) override { moved(); }
  // Refusing the close keeps the panel up until detach: the guest may first ask about unsaved work
  // or not close at all, and its window must stay in view meanwhile.
  bool windowShouldClose(ui::NSWindow&) override {
    if (auto p = panel_.lock()) p->sendWindowCommand(davoz::GuestWindowAction::close);
    return false;
  }

 private:
  void moved() {
    auto p = panel_.lock();
    if (!p) return;
    if (auto c = p->controller.lock()) c->windowMoved(*p);
  }
  std::weak_ptr<CoherenceWindow> panel_;
};

// Falls back from the title to the process name and then to a fixed word, so the result is never
// empty: no title and process "app.exe" gives "app.exe".
std::string panelTitle(const davoz::GuestWindowInfo& info) {
  if (!info.title.empty()) return info.title;
  if (info.process && !info.process->empty()) return *info.process;
  return "Windows";
}

}  // namespace

CoherenceWindow::CoherenceWindow(int64_t id, GuestWindowKind k)
    : ui::NSPanel(CGRect(0, 0, 100, 100), k == GuestWindowKind::app ? kAppStyle : kPopupStyle), guestID(id), kind(k) {}

// Two steps are needed because init calls shared_from_this, which works only once a shared_ptr
// owns the object; it could not run from the constructor.
std::shared_ptr<CoherenceWindow> CoherenceWindow::make(int64_t guestID, GuestWindowKind kind,
                                                       const std::shared_ptr<CoherenceController>& controller,
                                                       const std::shared_ptr<ui::NSObject>& menuTarget) {
  auto p = std::shared_ptr<CoherenceWindow>(new CoherenceWindow(guestID, kind));
  p->init(controller, menuTarget);
  return p;
}

void CoherenceWindow::init(const std::shared_ptr<CoherenceController>& c, const std::shared_ptr<ui::NSObject>& target) {
  ui::NSWindow::init();
  controller = c;
  menuTarget = target;
  surfaceView = CoherenceSurfaceView::make(CGRect(0, 0, 100, 100));
  // Shared pointers own the panel, so close must not release it as well. Panels by default also
  // hide when their application loses focus, which would make the guest's windows vanish whenever
  // the user turns to another application.
  isReleasedWhenClosed = false;
  hidesOnDeactivate = false;
  becomesKeyOnlyIfNeeded = false;
  isOpaque = false;
  acceptsMouseMovedEvents = true;
  const bool app = kind == GuestWindowKind::app;
  if (app) {
    // No chrome of its own: the guest draws the window's title bar.
    setTitlebarAppearsTransparent(true);
    setTitleVisibility(ui::NSWindowTitleVisibility::hidden);
    for (auto b : {ui::NSWindowButton::closeButton, ui::NSWindowButton::miniaturizeButton, ui::NSWindowButton::zoomButton})
      setStandardWindowButtonHidden(b, true);
  }
  using namespace ui::NSWindowCollection;
  // App panels are cycled through like ordinary windows, while popups stay out of the cycle;
  // either kind may appear over a full-screen space.
  setCollectionBehavior(app ? managed | participatesInCycle | fullScreenAuxiliary
                            : transient | ignoresCycle | fullScreenAuxiliary);
  hasShadow = app;
  setLevel(app ? ui::NSWindowLevels::normal : ui::NSWindowLevels::popUpMenu);
  surfaceView->owner = std::static_pointer_cast<CoherenceWindow>(shared_from_this());
  auto container = ui::NSView::make(surfaceView->frame());
  container->setWantsLayer(true);
  container->layer()->backgroundColor = ui::NSColor::clear();
  container->addSubview(surfaceView);
  setContentView(container);
  // Only remembers where the pointer is (the guest cursor animates over a panel); the surface
  // takes its pointer events as before.
  ui::NSTrackingArea area;
  area.rect = surfaceView->bounds();
  area.options = ui::NSTrackingArea::activeAlways | ui::NSTrackingArea::inVisibleRect;
  area.owner = std::static_pointer_cast<ui::NSResponder>(surfaceView);
  surfaceView->addTrackingArea(area);
  setInitialFirstResponder(surfaceView);
  makeFirstResponder(surfaceView);
  // The panel owns the delegate and the delegate refers back weakly, so the two do not keep each
  // other alive.
  delegate_ = std::make_shared<PanelDelegate>(std::static_pointer_cast<CoherenceWindow>(shared_from_this()));
  setDelegate(delegate_);
  // The window actions the host sends a panel go to the guest instead.
  std::weak_ptr<CoherenceWindow> weak = std::static_pointer_cast<CoherenceWindow>(shared_from_this());
  // The panel stores these handlers, so they capture it weakly; a strong capture would keep the
  // panel alive through itself.
  setActionHandler("performClose:", [weak](ui::NSObject*) {
    if (auto p = weak.lock()) p->sendWindowCommand(davoz::GuestWindowAction::close);
  });
  setActionHandler("performMiniaturize:", [weak](ui::NSObject*) {
    if (auto p = weak.lock()) p->sendWindowCommand(davoz::GuestWindowAction::minimize);
  });
  // Unlike the two handlers above, zoom does not send this panel's own id: the controller picks
  // the active window for the command.
  setActionHandler("performZoom:", [weak](ui::NSObject*) {
    auto p = weak.lock();
    if (!p) return;
    if (auto c = p->controller.lock()) c->commandActiveWindow(davoz::GuestWindowAction::maximize);
  });
}

// Popups get neither shadow nor border, whatever the two switches say.
void CoherenceWindow::applyStyle(bool shadow, bool border) {
  const bool app = kind == GuestWindowKind::app;
  hasShadow = shadow && app;
  surfaceView->setBorder(border && app);
}

// rect is the guest window in guest pixels, and crop the guest area to show, which is rect itself
// when absent. With place the panel's frame follows rect; without it the panel stays where it is
// and only the surface is resized inside it. Most setters sit behind a comparison, so repeating an
// unchanged update costs little.
void CoherenceWindow::apply(const davoz::GuestWindowInfo& info, const davoz::CoherencePixelRect& rect,
                            const std::optional<davoz::CoherencePixelRect>& crop, bool place,
                            const davoz::CoherenceGeometry& geometry, const ui::CALayer::Contents& contents,
                            std::optional<CGRect> contentsRect, const std::optional<std::vector<CGRect>>& cards) {
  surfaceView->setCornerRadius(davoz::CoherenceToast::cornerRadiusFor(info));
  if (place) {
    const CGRect mac = geometry.macFrame(rect.x, rect.y, rect.width, rect.height);
    const auto placement = davoz::CoherenceAppearance::placement(mac);
    // frameSets_ goes up only when the frame really differs, which makes it a count of changes and
    // not of updates.
    if (frame() != placement.windowFrame) {
      setFrame(placement.windowFrame, false);
      ++frameSets_;
    }
    if (surfaceView->frame() != placement.surfaceFrame) surfaceView->setFrame(placement.surfaceFrame);
  }
  // A popup's level is worked out again on each update because it depends on the window info; an
  // app panel keeps the level it was given in init.
  if (kind == GuestWindowKind::popup) {
    const int level = davoz::CoherenceWindowLevels::macLevel(davoz::CoherenceWindowLevels::levelFor(info));
    if (this->level() != level) setLevel(level);
  }
  const davoz::CoherencePixelRect r = crop.value_or(rect);
  if (!place) {
    // Only the size of this conversion is used. Host y runs upwards, so the surface is pinned by
    // its top edge: with a content height of 600 and a crop 200 high in host points, y is 400 and
    // the top lies at 600. At y = 0 the picture would drop to the bottom of the panel.
    const CGRect size = geometry.macFrame(0, 0, r.width, r.height);
    auto content = contentView();
    const double ch = content ? content->frame().height() : frame().height();
    const CGRect pinned(0, ch - size.height(), size.width(), size.height());
    if (surfaceView->frame() != pinned) surfaceView->setFrame(pinned);
  }
  // Without a rectangle from the caller, the contents are taken to span the guest's whole display
  // and the area becomes a fraction of it: x 500 and width 1000 on a display 2000 wide give 0.25
  // and 0.5. The casts keep this from being an integer division.
  const CGRect unit = contentsRect.value_or(CGRect(double(r.x) / geometry.guestW, double(r.y) / geometry.guestH,
                                                    double(r.width) / geometry.guestW,
                                                    double(r.height) / geometry.guestH));
  surfaceView->setContents(contents, unit, geometry.scale);
  // Comes after both places that may change the surface's frame, so the underlay stays exactly
  // beneath it.
  if (underlayView && underlayView->frame() != surfaceView->frame()) underlayView->setFrame(surfaceView->frame());

  const CGRect cropRect(r.x, r.y, r.width, r.height);
  // Cards found from the window info win and bring the toast corner radius; the caller's cards are
  // used only when there are none, with square corners.
  auto cards1 = davoz::CoherenceToast::localCards(info, cropRect, geometry.scale);
  std::optional<std::vector<CGRect>> newCards;
  CGFloat radius = 0;
  if (cards1) {
    newCards = cards1;
    radius = davoz::CoherenceToast::cornerRadius;
  } else if (cards) {
    newCards = cards;
  }
  // The mask is rebuilt only when the cards or their radius change. That includes cards going
  // away, where newCards is empty but the view still has the old ones.
  if ((newCards || surfaceView->cards) && !(surfaceView->cards == newCards && surfaceView->cardRadius == radius)) {
    surfaceView->cards = newCards;
    surfaceView->cardRadius = radius;
    surfaceView->updateMask();
  }

  const std::string t = panelTitle(info);
  if (title() != t) {
    setTitle(t);
    if (inWindowsMenu && windowsMenuItem_) windowsMenuItem_->title = t;
  }
  auto& app = ui::NSApplication::shared();
  // The menu item waits for a real title from the guest, so a window known only by its fallback
  // name is not added. Once added it stays until detach, and the branch above keeps its text
  // current, even if the title later becomes empty.
  if (kind == GuestWindowKind::app && !inWindowsMenu && !info.title.empty() && app.windowsMenu) {
    windowsMenuItem_ = ui::NSMenuItem::make(info.title, "makeKeyAndOrderFront:");
    app.windowsMenu->addItem(windowsMenuItem_);
    inWindowsMenu = true;
  }
}

// Empty contents remove the underlay; other contents create it on first use or update it in place.
void CoherenceWindow::setUnderlay(const ui::CALayer::Contents& contents, const std::vector<CGRect>& unknown,
                                  std::optional<uint32_t> color, CGRect contentsRect) {
  // With actions disabled the change shows at once instead of fading in, and the transaction puts
  // the steps on screen together.
  ui::CATransaction::begin();
  ui::CATransaction::setDisableActions(true);
  if (!std::holds_alternative<std::monostate>(contents)) {
    if (!underlayView) {
      underlayView = CoherenceUnderlayView::make(surfaceView->frame());
      // Directly below the surface view: the container's subviews are drawn in order.
      auto content = contentView();
      // A new subview goes on top, so the surface is taken out and added again last; otherwise the
      // underlay would cover the live picture.
      surfaceView->removeFromSuperview();
      content->addSubview(underlayView);
      content->addSubview(surfaceView);
    }
    if (underlayView->frame() != surfaceView->frame()) underlayView->setFrame(surfaceView->frame());
    underlayView->apply(contents, unknown, color, contentsRect);
  } else if (underlayView) {
    underlayView->removeFromSuperview();
    underlayView = nullptr;
  }
  ui::CATransaction::commit();
}

// No region and an empty region are different values here, so going from one to the other still
// rebuilds the mask.
void CoherenceWindow::setVisibleRegion(const std::optional<std::vector<CGRect>>& region) {
  if (surfaceView->visibleRegion == region) return;
  surfaceView->visibleRegion = region;
  surfaceView->updateMask();
}

// The menu item is removed while it is still known. The delegate is cleared before the panel is
// hidden and closed, so that neither step reaches the controller as a key or move notification.
void CoherenceWindow::detach() {
  auto& app = ui::NSApplication::shared();
  if (inWindowsMenu && windowsMenuItem_ && app.windowsMenu) app.windowsMenu->removeItem(windowsMenuItem_);
  inWindowsMenu = false;
  windowsMenuItem_ = nullptr;
  setDelegate({});
  orderOut();
  close();
}

void CoherenceWindow::sendWindowCommand(davoz::GuestWindowAction action) {
  auto c = controller.lock();
  if (!c) return;
  davoz::GuestWindowCommand cmd;
  cmd.id = guestID;
  cmd.action = action;
  c->sendWindowCommand(cmd);
}

// A shortcut the controller does not take falls through to the normal panel handling, so the
// host's own shortcuts keep working.
bool CoherenceWindow::performKeyEquivalent(const ui::NSEvent& event) {
  if (kind == GuestWindowKind::app && isKeyWindow())
    if (auto c = controller.lock(); c && c->handleKeyEquivalent(event)) return true;
  return ui::NSPanel::performKeyEquivalent(event);
}

std::shared_ptr<ui::NSObject> CoherenceWindow::supplementalTargetForAction(const ui::Selector& action,
                                                                          ui::NSObject* sender) {
  auto target = menuTarget.lock();
  if (target && target->respondsToSelector(action)) return target;
  return ui::NSPanel::supplementalTargetForAction(action, sender);
}

// A hidden panel gets no pointer moves, so its area may still hold an old answer; hence the
// visibility test first. The area added in init is recognised by its inVisibleRect option.
bool CoherenceWindow::pointerInside() const {
  if (!isVisible()) return false;
  for (const auto& area : surfaceView->trackingAreas())
    if (area.options & ui::NSTrackingArea::inVisibleRect) return area.inside;
  return false;
}

}  // namespace pivla
