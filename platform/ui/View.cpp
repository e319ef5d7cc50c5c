/*
 * Keeps a tree of views and a matching tree of Qt widgets in step. Frame and alpha are each held
 * twice: the model value changes at once, while the drawn copy follows, in steps when
 * animatePresentation takes the change over. Drawn frames reach the widget through applyGeometry,
 * which turns coordinates counted from the bottom into Qt's, counted from the top. Adding or
 * removing a subview changes the tree links first, then the widget's parent, and tells the subtree
 * about its window last. A widget can outlive its view until the event loop deletes it, so the
 * view's destructor clears the widget's pointer back.
 */
#include "platform/ui/View.h"

#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QPainter>
#include <cmath>

#include "platform/ui/Animation.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Window.h"

namespace ui {

ViewWidget::ViewWidget(NSView* v) : view(v) {
  setMouseTracking(true);
  setAttribute(Qt::WA_NoSystemBackground, true);
}

void ViewWidget::paintEvent(QPaintEvent*) {
  // Null once the view is destroyed; a paint event may still come before the deferred deletion
  // runs.
  if (!view) return;
  QPainter painter(this);
  if (view->layer()) LayerPainter::paint(*view->layer(), painter, QRectF(rect()), false);
  // A subview's shadow falls outside the subview: this view draws it, below the subview.
  for (auto& sub : view->subviews()) {
    auto layer = sub->layer();
    QWidget* w = sub->backing().widget;
    // The widget's geometry is in this widget's coordinates only when this is its direct parent,
    // so subviews held by another area are skipped.
    if (!layer || !(layer->shadowOpacity > 0) || !w || sub->isHidden() || w->parentWidget() != this) continue;
    painter.save();
    // The subview's own opacity effect covers only what its widget paints, so its drawn alpha has
    // to be applied to the shadow here.
    painter.setOpacity(sub->presentationAlpha());
    LayerPainter::paintShadow(*layer, painter, QRectF(w->geometry()));
    painter.restore();
  }
}

// Subviews go straight into the widget unless childArea is pointed at another one.
ViewBacking::ViewBacking(QWidget* w) : widget(w), childArea(w) {}

// Deletion is deferred because the object may be in the middle of delivering the very event that
// led here. Until then it is hidden, detached and silent.
void deleteWhenIdle(QObject* object) {
  if (!object) return;
  if (auto* menu = qobject_cast<QMenu*>(object)) {
    menu->hide();
    // A menu's action stays listed in the widgets that show it until the menu is deleted, so it is
    // taken out of them now.
    QAction* shown = menu->menuAction();
    for (QObject* holder : shown->associatedObjects())
      if (auto* w = qobject_cast<QWidget*>(holder)) w->removeAction(shown);
  } else if (auto* w = qobject_cast<QWidget*>(object)) {
    w->hide();
    if (w->parentWidget()) w->setParent(nullptr);
  }
  // Its model object is gone: nothing it still says may reach code that held it.
  object->blockSignals(true);
  object->deleteLater();
}

ViewBacking::~ViewBacking() { deleteWhenIdle(widget.data()); }

std::shared_ptr<NSView> NSView::make(CGRect frame) {
  auto view = std::shared_ptr<NSView>(new NSView());
  view->init(frame);
  return view;
}

// Qt needs its application object before the first widget is constructed, so ensureQtApplication
// comes first.
NSView::NSView() {
  ensureQtApplication();
  backing_ = std::make_unique<ViewBacking>(nullptr);
  backing_->widget = backing_->childArea = new ViewWidget(this);
}

NSView::NSView(std::unique_ptr<ViewBacking> backing) : backing_(std::move(backing)) {}

void NSView::init(CGRect frame) {
  // Both copies start equal, so the first frame is never animated from an empty rectangle.
  frame_ = drawnFrame_ = frame.standardized();
  applyGeometry();
}

NSView::~NSView() {
  // Children outlive this view's widget only if someone else holds them: take their widgets
  // out before the parent widget deletes them.
  for (auto& sub : subviews_)
    if (sub->backing_->widget) sub->backing_->widget->setParent(nullptr);
  // Runs before backing_ is destroyed, which only schedules the widget's deletion. A control's
  // widget of another type fails the cast and is left alone.
  if (auto* vw = dynamic_cast<ViewWidget*>(backing_->widget.data())) vw->view = nullptr;
}

namespace {
// Linear step from a to b, size included: x from 10 to 30 at f = 0.25 gives 15.
CGRect between(const CGRect& a, const CGRect& b, double f) {
  auto mix = [f](double x, double y) { return x + (y - x) * f; };
  return CGRect(mix(a.minX(), b.minX()), mix(a.minY(), b.minY()), mix(a.width(), b.width()),
                mix(a.height(), b.height()));
}
}  // namespace

void NSView::setFrame(CGRect frame) {
  frame_ = frame.standardized();
  // Counted even when nothing is left to animate: a new target equal to the frame drawn right now
  // must still stop an older animation heading elsewhere.
  const uint64_t generation = ++frameGeneration_;
  // Starting from the drawn frame rather than the old model frame lets a change made in
  // mid-animation go on from where the view is seen.
  const CGRect from = drawnFrame_, target = frame_;
  if (from != target) {
    std::weak_ptr<NSObject> weak = weak_from_this();
    const bool animated = animatePresentation([weak, generation, from, target](double fraction) {
      auto v = std::static_pointer_cast<NSView>(weak.lock());
      if (!v || v->frameGeneration_ != generation) return false;
      // The last step takes the target itself, so rounding in the interpolation cannot leave the
      // drawn frame a hair off the model and make a later comparison see a change.
      v->applyDrawnFrame(fraction >= 1 ? target : between(from, target, fraction));
      return true;
    });
    if (animated) {
      // Hit testing reads the model at once; only the drawing waits.
      if (layer_) layer_->setFrame(bounds());
      return;
    }
  }
  applyDrawnFrame(target);
  if (layer_) layer_->setFrame(bounds());
}

// Shared by direct changes and animation steps; the old size is kept because applyGeometry may
// replace drawnFrame_.
void NSView::applyDrawnFrame(CGRect frame) {
  const CGSize old = drawnFrame_.size;
  drawnFrame_ = frame;
  applyGeometry();
  // A plain move carries child widgets along in Qt. A new height shifts the subviews of an
  // unflipped view, whose y is counted from the bottom.
  if (old != drawnFrame_.size) layoutSubviewWidgets();
  if (layer_ && layer_->shadowOpacity > 0 && backing_->widget && backing_->widget->parentWidget())
    backing_->widget->parentWidget()->update();
}

void NSView::setFlipped(bool flipped) {
  flipped_ = flipped;
  layoutSubviewWidgets();
}

void NSView::setHidden(bool hidden) {
  hidden_ = hidden;
  // Showing a widget without a parent would open it as a window of its own. Then only the flag is
  // kept, and addSubview applies it later.
  if (backing_->widget && (superview() || backing_->widget->parentWidget()))
    backing_->widget->setVisible(!hidden);
}

bool NSView::isHiddenOrHasHiddenAncestor() const {
  for (const NSView* v = this; v; v = v->superview_.lock().get())
    if (v->hidden_) return true;
  return false;
}

void NSView::setAlphaValue(double alpha) {
  // NaN and infinities count as opaque, the rest is clamped: 1.7 gives 1, -0.2 gives 0.
  const double target = std::clamp(std::isfinite(alpha) ? alpha : 1.0, 0.0, 1.0);
  alpha_ = target;
  // Raised before the early return, so setting the alpha that happens to be drawn now still ends a
  // running fade.
  const uint64_t generation = ++alphaGeneration_;
  const double from = drawnAlpha_;
  if (from == target) return;
  std::weak_ptr<NSObject> weak = weak_from_this();
  const bool animated = animatePresentation([weak, generation, from, target](double fraction) {
    auto v = std::static_pointer_cast<NSView>(weak.lock());
    if (!v || v->alphaGeneration_ != generation) return false;
    v->applyDrawnAlpha(from + (target - from) * fraction);
    return true;
  });
  if (!animated) applyDrawnAlpha(target);
}

void NSView::applyDrawnAlpha(double alpha) {
  drawnAlpha_ = alpha;
  if (!backing_->widget) return;
  if (alpha >= 1) {
    // Qt deletes the old effect here, and the widget paints directly again instead of through an
    // offscreen picture.
    backing_->widget->setGraphicsEffect(nullptr);
    return;
  }
  // One effect per widget, its opacity changed at each step of a fade.
  if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(backing_->widget->graphicsEffect())) {
    effect->setOpacity(alpha);
    return;
  }
  auto* effect = new QGraphicsOpacityEffect(backing_->widget);
  effect->setOpacity(alpha);
  backing_->widget->setGraphicsEffect(effect);
}

void NSView::setToolTip(const std::string& text) {
  toolTip_ = text;
  if (backing_->widget) backing_->widget->setToolTip(qs(text));
}

void NSView::setAccessibilityLabel(const std::string& label) {
  accessibilityLabel_ = label;
  applyAccessibilityLabel();
}

void NSView::applyAccessibilityLabel() {
  // Asks the virtual getter, not the field, so a label derived by a subclass is the one handed on.
  if (backing_->widget) backing_->widget->setAccessibleName(qs(accessibilityLabel()));
}

void NSView::setAccessibilityRole(NSAccessibilityRole role) {
  accessibilityRole_ = role;
  if (backing_->widget) setWidgetAccessibleRole(backing_->widget, int(role));
}

void NSView::setAccessibilityHelp(const std::string& help) {
  accessibilityHelp_ = help;
  if (backing_->widget) backing_->widget->setAccessibleDescription(qs(help));
}

void NSView::addSubview(const std::shared_ptr<NSView>& view) {
  // Adding an ancestor would close a cycle, on which the upward walks would never end and the
  // shared pointers never be freed.
  if (!view || view.get() == this || isDescendantOf(*view)) return;
  // Also done when the view is already a child here, which moves it to the end of the list and so
  // to the top.
  view->removeFromSuperview();
  view->superview_ = std::static_pointer_cast<NSView>(shared_from_this());
  // Events and actions a view does not handle go on to its superview.
  view->setNextResponder(std::static_pointer_cast<NSResponder>(shared_from_this()));
  // The list runs from back to front; raise() below gives the widgets the same order, and hitTest
  // reads it from the end.
  subviews_.push_back(view);
  if (view->backing_->widget && backing_->childArea) {
    view->backing_->widget->setParent(backing_->childArea);
    // Qt hides a widget when its parent changes, so visibility has to be set after setParent.
    view->backing_->widget->setVisible(!view->hidden_);
    view->backing_->widget->raise();
  }
  // Needs superview_ set already, since the position depends on the superview's height and
  // flipping.
  view->applyGeometry();
  // Comes last, so the window callbacks find the view linked and placed.
  view->setWindowRecursive(window_);
}

void NSView::removeFromSuperview() {
  auto super = superview();
  if (!super) return;
  // The superview's list may hold the last reference; this one keeps the view alive to the end of
  // the method.
  auto self = std::static_pointer_cast<NSView>(shared_from_this());
  // Focus inside the subtree is given up while window_ still names the window; setWindowRecursive
  // clears it below.
  if (auto w = window()) {
    auto fr = std::dynamic_pointer_cast<NSView>(w->firstResponder());
    if (fr && (fr == self || fr->isDescendantOf(*self))) w->makeFirstResponder(nullptr);
  }
  auto& list = super->subviews_;
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  superview_.reset();
  setNextResponder({});
  if (backing_->widget) {
    backing_->widget->hide();
    backing_->widget->setParent(nullptr);
  }
  setWindowRecursive({});
}

// The walk starts at the view itself, so a view counts as its own descendant.
bool NSView::isDescendantOf(const NSView& view) const {
  for (const NSView* v = this; v; v = v->superview_.lock().get())
    if (v == &view) return true;
  return false;
}

void NSView::setWindowRecursive(const std::weak_ptr<NSWindow>& window) {
  // Compared before window_ is overwritten, so callbacks run only for views whose window really
  // changed.
  bool changed = window_.lock() != window.lock();
  window_ = window;
  // Subviews get their callbacks before this view gets its own.
  for (auto& sub : subviews_) sub->setWindowRecursive(window);
  if (changed) {
    viewDidMoveToWindow();
    if (onViewDidMoveToWindow) onViewDidMoveToWindow();
  }
}

namespace {
// A point of the superview (flipped or not) in the view's own coordinates, and back.
CGPoint fromSuper(CGPoint p, const CGRect& f, bool superFlipped, bool flipped) {
  // Distance from the frame's minY edge. When the two views differ in flipping it is counted from
  // the opposite edge instead: with minY 20 and height 50, p.y = 30 gives 10, or 40 when they
  // differ.
  double dy = p.y - f.minY();
  return {p.x - f.minX(), superFlipped == flipped ? dy : f.height() - dy};
}
// Exact inverse of fromSuper: with the same frame and differing flips, 40 goes back to 10 and then
// to 30.
CGPoint toSuper(CGPoint p, const CGRect& f, bool superFlipped, bool flipped) {
  double dy = superFlipped == flipped ? p.y : f.height() - p.y;
  return {p.x + f.minX(), dy + f.minY()};
}
}  // namespace

std::shared_ptr<NSView> NSView::hitTest(CGPoint point) {
  // Uses the model frame, so a view in mid-animation is hit at its destination. Parts of subviews
  // reaching outside this frame are not hit, while a view with alpha 0 still is.
  if (hidden_ || !frame_.contains(point)) return nullptr;
  auto super = superview();
  CGPoint local = fromSuper(point, frame_, super ? super->isFlipped() : false, isFlipped());
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
    if (auto hit = (*it)->hitTest(local)) return hit;
  return std::static_pointer_cast<NSView>(shared_from_this());
}

// Climbs to the root, applying each frame on the way, the root's included, which yields window
// coordinates; convertPointFromView then goes down to the target. The nested calls pass a null
// view, which ends the mutual recursion.
CGPoint NSView::convertPointToView(CGPoint point, const NSView* view) const {
  CGPoint p = point;
  for (const NSView* v = this; v; v = v->superview_.lock().get()) {
    auto super = v->superview_.lock();
    p = toSuper(p, v->frame_, super ? super->isFlipped() : false, v->isFlipped());
  }
  if (!view) return p;
  return view->convertPointFromView(p, nullptr);
}

CGPoint NSView::convertPointFromView(CGPoint point, const NSView* view) const {
  CGPoint p = view ? view->convertPointToView(point, nullptr) : point;
  // Each step down needs the point in the parent's coordinates, so the ancestors are collected
  // upwards and then walked from the root.
  std::vector<const NSView*> chain;
  for (const NSView* v = this; v; v = v->superview_.lock().get()) chain.push_back(v);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto super = (*it)->superview_.lock();
    p = fromSuper(p, (*it)->frame_, super ? super->isFlipped() : false, (*it)->isFlipped());
  }
  return p;
}

CGRect NSView::convertRectToView(CGRect rect, const NSView* view) const {
  CGPoint a = convertPointToView({rect.minX(), rect.minY()}, view);
  CGPoint b = convertPointToView({rect.maxX(), rect.maxY()}, view);
  // A flip swaps which corner is lower: y 10 and 30 in a flipped view 100 high come out as 90 and
  // 70 in an unflipped superview, giving y 70 and height 20.
  return CGRect(std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y));
}

bool NSView::scrollRectToVisible(CGRect rect) {
  for (auto v = superview(); v; v = v->superview()) {
    auto* scroll = dynamic_cast<NSScrollView*>(v.get());
    auto document = scroll ? scroll->documentView() : nullptr;
    // Passes over a scroll view that holds this view outside its document. The first match ends
    // the search, so scroll views further out do not move.
    if (!document || (document.get() != this && !isDescendantOf(*document))) continue;
    return scroll->scrollDocumentRectToVisible(convertRectToView(rect, document.get()));
  }
  return false;
}

void NSView::setWantsLayer(bool wants) {
  if (wants && !layer_) setLayer(CALayer::make());
  if (!wants) setLayer(nullptr);
}

void NSView::setLayer(std::shared_ptr<CALayer> layer) {
  // Someone else may still hold the old layer, whose changes must no longer repaint this widget.
  if (layer_) layer_->setDisplayHandler(nullptr);
  layer_ = std::move(layer);
  if (layer_) {
    layer_->setFrame(bounds());
    QPointer<QWidget> w = backing_->widget;
    // The layer stores this handler, so a strong pointer in it would keep the layer alive for
    // ever.
    std::weak_ptr<CALayer> weak = layer_;
    layer_->setDisplayHandler([w, weak] {
      if (!w) return;
      w->update();
      // The shadow lies in the view around this one.
      auto l = weak.lock();
      if (l && l->shadowOpacity > 0 && w->parentWidget()) w->parentWidget()->update();
    });
  }
  setNeedsDisplay();
}

void NSView::setNeedsDisplay(bool needs) {
  if (needs && backing_->widget) backing_->widget->update();
}

void NSView::setNextKeyView(const std::shared_ptr<NSView>& view) {
  // Both links are weak, so a closed key-view loop keeps no view alive.
  nextKeyView_ = view;
  if (view) view->previousKeyView_ = std::static_pointer_cast<NSView>(shared_from_this());
}

bool NSView::canBecomeKeyView() const {
  return acceptsFirstResponder() && !isHiddenOrHasHiddenAncestor() && window();
}

std::shared_ptr<NSMenu> NSView::menuForEvent(const NSEvent&) { return menu; }

void NSView::rightMouseDown(const NSEvent& event) {
  if (auto m = menuForEvent(event)) {
    NSMenu::popUpContextMenu(m, event, std::static_pointer_cast<NSView>(shared_from_this()));
    return;
  }
  NSResponder::rightMouseDown(event);
}

void NSView::addTrackingArea(const NSTrackingArea& area) { trackingAreas_.push_back(area); }

void NSView::addCursorRect(CGRect rect, std::shared_ptr<NSCursor> cursor) {
  cursorRects_.push_back({rect, std::move(cursor)});
}

// Where rectangles overlap, the one added last wins.
std::shared_ptr<NSCursor> NSView::cursorAt(CGPoint p) const {
  for (auto it = cursorRects_.rbegin(); it != cursorRects_.rend(); ++it)
    if (it->rect.contains(p)) return it->cursor;
  return nullptr;
}

void NSView::applyGeometry() {
  QWidget* w = backing_->widget;
  if (!w) return;
  auto super = superview();
  // A scroll view's document: the scrolled area holds it at its own top left and the scroll
  // bars move that area; the frame follows the scroll position.
  if (auto* scroll = dynamic_cast<NSScrollView*>(super.get()); scroll && scroll->documentView().get() == this) {
    frame_.origin = scroll->documentOrigin(frame_.size);
    // Overrides whatever animation step was just stored, so a document is drawn at its model frame
    // straight away.
    drawnFrame_ = frame_;
    int width = int(std::lround(frame_.width())), height = int(std::lround(frame_.height()));
    w->setGeometry(0, 0, width, height);
    if (QWidget* area = scroll->backing().childArea) area->resize(width, height);
    return;
  }
  const CGRect& f = drawnFrame_;
  double x = f.minX(), y = f.minY();
  // Qt counts y from the top. In a superview drawn 100 high, a frame with minY 10 and height 20
  // has maxY 30 and lands at y = 70. The superview's drawn height is used, so subviews keep pace
  // while it animates.
  if (super && !super->isFlipped()) y = super->drawnFrame_.height() - f.maxY();
  if (!super && w->parentWidget()) y = 0;  // a content view fills its window's area
  w->setGeometry(int(std::lround(x)), int(std::lround(y)), int(std::lround(f.width())),
                 int(std::lround(f.height())));
}

void NSView::layoutSubviewWidgets() {
  // One level is enough: the subviews' own sizes stay the same, so nothing below them shifts.
  for (auto& sub : subviews_) sub->applyGeometry();
}

}  // namespace ui
