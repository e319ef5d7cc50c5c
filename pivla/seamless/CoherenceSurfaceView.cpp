/*
 * Draws one guest window inside its Mac panel and passes the panel's input on to the controller.
 * The surface view shows a crop of the guest picture, and a mask built from the visible rectangles
 * and cards cuts away what must not show; whoever changes those fields has to call updateMask,
 * while a new frame does so by itself. Mouse events funnel through mouseDragged and key events
 * through keyDown, and both look up the controller through weak links, so input to a closed panel
 * is dropped. The underlay view paints a picture with filled patches where its content is unknown.
 */
#include "pivla/seamless/CoherenceSurfaceView.h"

#include <cmath>

#include "pivla/seamless/CoherenceController.h"
#include "pivla/seamless/CoherenceWindow.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Window.h"

namespace pivla {

namespace {

// Layer changes land at once: no implicit animation for frames, masks or corners.
struct Quiet {
  // The transaction lasts as long as the object, so it must be a named local declared before the
  // layer changes; the destructor commits on every way out of the scope.
  Quiet() {
    ui::CATransaction::begin();
    ui::CATransaction::setDisableActions(true);
  }
  ~Quiet() { ui::CATransaction::commit(); }
};

// Compares which object is held, not its pixels: two images with equal content but separate
// objects count as different.
bool sameContents(const ui::CALayer::Contents& a, const ui::CALayer::Contents& b) {
  if (a.index() != b.index()) return false;
  if (auto* i = std::get_if<std::shared_ptr<ui::NSImage>>(&a)) return *i == std::get<std::shared_ptr<ui::NSImage>>(b);
  if (auto* s = std::get_if<std::shared_ptr<surface::IOSurface>>(&a))
    return *s == std::get<std::shared_ptr<surface::IOSurface>>(b);
  // Same alternative, and neither an image nor a surface: there is nothing further to compare.
  return true;
}

// Splits 0xRRGGBB into opaque components from 0 to 1: 0xFF8000 gives 1, 128/255 (about 0.5) and 0.
ui::NSColor rgbColor(uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1};
}

// The owner's controller, looked up afresh for every call.
std::shared_ptr<CoherenceController> controllerOf(const std::weak_ptr<CoherenceWindow>& owner) {
  // Null when either the panel or its controller is gone, so callers must test the result.
  auto panel = owner.lock();
  return panel ? panel->controller.lock() : nullptr;
}

}  // namespace

std::shared_ptr<CoherenceSurfaceView> CoherenceSurfaceView::make(CGRect frame) {
  auto v = std::shared_ptr<CoherenceSurfaceView>(new CoherenceSurfaceView());
  v->init(frame);
  v->cursor = ui::NSCursor::arrowCursor();
  // The layer has to be requested before the lines below use it.
  v->setWantsLayer(true);
  v->layer()->backgroundColor = ui::NSColor::black();
  v->layer()->magnificationFilter = ui::kCAFilterNearest;
  v->layer()->minificationFilter = ui::kCAFilterLinear;
  return v;
}

void CoherenceSurfaceView::setContents(const Contents& contents, CGRect contentsRect, double scale) {
  auto layer = this->layer();
  if (!layer) return;
  // The same image at the same rectangle is nothing new; a surface may have new pixels, so it
  // is always handed on.
  if (std::holds_alternative<std::shared_ptr<ui::NSImage>>(contents) && sameContents(layer->contents(), contents) &&
      layer->contentsRect == contentsRect)
    return;
  Quiet quiet;
  layer->setContents(contents);
  layer->contentsRect = contentsRect;
  ++contentsSets_;
  auto w = window();
  // Before the view is in a window, a backing scale of 2 is assumed.
  const double backing = w ? w->backingScaleFactor() : 2;
  // Backing pixels per guest pixel. Backing 2 with scale 1 gives 2, which is whole and stays
  // sharp; scale 1.5 gives 1.33 and is smoothed. A scale of zero or less gives 0, which also ends
  // up smoothed.
  const double r = scale > 0 ? backing / scale : 0;
  // A whole number of backing pixels per guest pixel stays sharp; other ratios are smoothed.
  const bool nearest = r >= 1 && std::fabs(r - std::round(r)) < 0.01;
  layer->magnificationFilter = nearest ? ui::kCAFilterNearest : ui::kCAFilterLinear;
  layer->setNeedsDisplay();
}

void CoherenceSurfaceView::setCornerRadius(CGFloat radius) {
  auto layer = this->layer();
  if (!layer || layer->cornerRadius == radius) return;
  Quiet quiet;
  layer->cornerRadius = radius;
  // Clipping is on only with a radius, since the layer's contents are not rounded without it.
  layer->masksToBounds = radius > 0;
  layer->setNeedsDisplay();
}

void CoherenceSurfaceView::setBorder(bool on) {
  auto layer = this->layer();
  if (!layer) return;
  Quiet quiet;
  layer->borderWidth = on ? 1 : 0;
  layer->borderColor = on ? ui::NSColor{0.5, 0.5, 0.5, 0.55} : ui::NSColor::clear();
  layer->setNeedsDisplay();
}

// Rebuilds the mask from visibleRegion and cards. No region and no cards means no mask, but a
// region that is present and empty gives a mask without pieces, which hides the whole view.
void CoherenceSurfaceView::updateMask() {
  auto layer = this->layer();
  if (!layer) return;
  Quiet quiet;
  if (!visibleRegion && !cards) {
    layer->mask = nullptr;
    maskShape_.reset();
    layer->setNeedsDisplay();
    return;
  }
  davoz::CoherenceMaskPath shape;
  if (cards) {
    // Cards alone determine the shapes here; the visible region is passed along to limit them.
    shape = davoz::CoherenceToast::cardMaskPath(*cards, cardRadius, visibleRegion);
  } else {
    for (auto& r : *visibleRegion) shape.shapes.push_back({r, 0});
  }
  maskShape_ = shape;
  // The mask layer draws opaque where the window shows: one sublayer per rectangle, clipped to
  // the visible rectangles when cards are clipped. Sublayer frames have their origin at the
  // lower left, the view's rectangles at the top left.
  auto mask = layer->mask ? layer->mask : ui::CALayer::make();
  mask->setFrame(layer->bounds());
  // An existing mask layer is reused, so its old pieces must go first or they would keep covered
  // parts showing.
  mask->sublayers.clear();
  const double h = layer->bounds().height();
  auto add = [&](CGRect r, double radius) {
    if (r.isEmpty()) return;
    auto piece = ui::CALayer::make();
    // Flips the vertical origin: in a view 100 high, a rectangle from 10 to 30 below the top
    // starts at 70 from the bottom.
    piece->setFrame(CGRect(r.minX(), h - r.maxY(), r.width(), r.height()));
    piece->backgroundColor = ui::NSColor::black();
    piece->cornerRadius = radius;
    piece->masksToBounds = radius > 0;
    mask->addSublayer(piece);
  };
  for (auto& s : shape.shapes) {
    if (!shape.clip) {
      add(s.rect, s.radius);
      continue;
    }
    // A card keeps its round corners only when one clip rectangle holds all of it. Cut pieces are
    // square: a card 100 wide clipped at 60 gives a square-cornered piece 60 wide, so pieces that
    // meet leave no notches. Empty intersections are dropped by add.
    for (auto& c : *shape.clip) add(s.rect.intersection(c), s.rect.intersection(c) == s.rect ? s.radius : 0);
  }
  layer->mask = mask;
  layer->setNeedsDisplay();
}

void CoherenceSurfaceView::setFrame(CGRect frame) {
  ui::NSView::setFrame(frame);
  // The pieces are placed from the layer's height, so a resize makes them stale; the base call
  // comes first to give updateMask the new bounds.
  if (visibleRegion || cards) updateMask();
}

void CoherenceSurfaceView::resetCursorRects() { addCursorRect(bounds(), cursor); }

void CoherenceSurfaceView::mouseDown(const ui::NSEvent& event) {
  if (auto c = controllerOf(owner)) {
    // The controller hears of the press before the event itself is tracked and forwarded.
    if (auto p = owner.lock()) c->windowPressed(*p);
  }
  mouseDragged(event);
}
void CoherenceSurfaceView::rightMouseDown(const ui::NSEvent& event) { mouseDown(event); }
// Left presses, drags and releases feed the drag prediction first; every event then goes to the
// guest unchanged.
void CoherenceSurfaceView::mouseDragged(const ui::NSEvent& event) {
  if (auto c = controllerOf(owner)) {
    if (auto p = owner.lock()) c->trackDrag(event, *p);
  }
  // The controller is looked up again, so forwarding does not rely on the panel or controller
  // having outlived trackDrag.
  if (auto c = controllerOf(owner)) c->forwardPointerEvent(event);
}
void CoherenceSurfaceView::mouseUp(const ui::NSEvent& event) { mouseDragged(event); }
// Moves, right-button events and scrolling take this route too, so trackDrag receives them and has
// to tell them apart by the event.
void CoherenceSurfaceView::mouseMoved(const ui::NSEvent& event) { mouseDragged(event); }
void CoherenceSurfaceView::rightMouseDragged(const ui::NSEvent& event) { mouseDragged(event); }
void CoherenceSurfaceView::rightMouseUp(const ui::NSEvent& event) { mouseDragged(event); }
void CoherenceSurfaceView::scrollWheel(const ui::NSEvent& event) { mouseDragged(event); }
void CoherenceSurfaceView::keyDown(const ui::NSEvent& event) {
  // Key presses, releases and modifier changes all arrive here and skip the drag tracking.
  if (auto c = controllerOf(owner)) c->forwardKeyEvent(event);
}
void CoherenceSurfaceView::keyUp(const ui::NSEvent& event) { keyDown(event); }
void CoherenceSurfaceView::flagsChanged(const ui::NSEvent& event) { keyDown(event); }

std::shared_ptr<CoherenceUnderlayView> CoherenceUnderlayView::make(CGRect frame) {
  auto v = std::shared_ptr<CoherenceUnderlayView>(new CoherenceUnderlayView());
  v->init(frame);
  v->setWantsLayer(true);
  v->layer()->backgroundColor = ui::NSColor::black();
  return v;
}

void CoherenceUnderlayView::apply(const ui::CALayer::Contents& contents, const std::vector<CGRect>& unknown,
                                  std::optional<uint32_t> color, CGRect contentsRect) {
  auto layer = this->layer();
  if (!layer) return;
  // The comparison is by object, so a surface already shown is not handed over again.
  if (!sameContents(layer->contents(), contents)) layer->setContents(contents);
  if (layer->contentsRect != contentsRect) layer->contentsRect = contentsRect;
  // One fill serves both the background and the unknown patches; without a colour it is black.
  const ui::NSColor fill = color ? rgbColor(*color) : ui::NSColor::black();
  if (layer->backgroundColor != fill) layer->backgroundColor = fill;
  const double h = layer->bounds().height();
  for (size_t i = 0; i < unknown.size(); ++i) {
    // Patch layers are reused by position and added only when the list outgrows them. The
    // reference below is taken after the addition, which may move the stored elements.
    if (i >= layer->sublayers.size()) layer->addSublayer(ui::CALayer::make());
    auto& sub = layer->sublayers[i];
    const CGRect& r = unknown[i];
    sub->setFrame(CGRect(r.minX(), h - r.maxY(), r.width(), r.height()));
    sub->backgroundColor = fill;
  }
  // Leftover patches from a longer list are dropped: three layers and one rectangle leave one
  // layer.
  if (layer->sublayers.size() > unknown.size()) layer->sublayers.resize(unknown.size());
  layer->setNeedsDisplay();
}

}  // namespace pivla
