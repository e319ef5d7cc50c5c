/*
 * Shows a material as one flat grey on the view's layer, optionally cut out by a stretched mask
 * image. Material, blending mode, state, appearance and window activity all lead to refresh, which
 * works out the colour and repaints only if it changed. The mask goes its own way through
 * applyMask, rebuilt when the image or the view's size changes. Both do nothing without a layer,
 * which attach creates, so make runs attach after init.
 */
#include "platform/ui/VisualEffectView.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ui/Window.h"

namespace ui {

namespace {
struct Tint {
  double light, dark, alpha;  // grey levels in each appearance, and the translucent alpha
};

Tint tintOf(NSVisualEffectMaterial m) {
  using M = NSVisualEffectMaterial;
  switch (m) {
    case M::titlebar: return {0.91, 0.19, 0.9};
    case M::selection: return {0.82, 0.30, 0.7};
    case M::menu: return {0.94, 0.16, 0.92};
    case M::popover: return {0.98, 0.17, 0.9};
    case M::sidebar: return {0.90, 0.24, 0.85};
    case M::headerView: return {0.95, 0.18, 0.9};
    case M::sheet: return {0.95, 0.19, 0.94};
    case M::windowBackground: return {0.93, 0.20, 1.0};
    case M::hudWindow: return {0.96, 0.12, 0.87};
    case M::fullScreenUI: return {0.90, 0.15, 0.85};
    case M::toolTip: return {0.97, 0.22, 0.95};
    case M::contentBackground: return {1.0, 0.12, 1.0};
    case M::underWindowBackground: return {0.88, 0.14, 0.9};
    case M::underPageBackground: return {0.85, 0.16, 1.0};
  }
  // Reached only by a value outside the enumerators above, which is then tinted like
  // windowBackground.
  return {0.93, 0.20, 1.0};
}
}  // namespace

std::shared_ptr<NSVisualEffectView> NSVisualEffectView::make(CGRect frame) {
  auto v = std::shared_ptr<NSVisualEffectView>(new NSVisualEffectView());
  v->init(frame);
  v->attach();
  return v;
}

// Kept out of the constructor because shared_from_this works only once a shared_ptr owns the view.
void NSVisualEffectView::attach() {
  setWantsLayer(true);
  // Appearance and window activity change what is drawn; the observers hold the view weakly.
  std::weak_ptr<NSVisualEffectView> weak = std::static_pointer_cast<NSVisualEffectView>(shared_from_this());
  auto again = [weak](const notify::Notification&) {
    if (auto self = weak.lock()) self->refresh();
  };
  auto& centre = notify::NotificationCenter::defaultCenter();
  for (const char* name : {NSApplicationDidChangeEffectiveAppearanceNotification, NSWindowDidBecomeKeyNotification,
                           NSWindowDidResignKeyNotification, NSWindowDidBecomeMainNotification,
                           NSWindowDidResignMainNotification})
    observers_.push_back(centre.addObserver(std::string(name), nullptr, nullptr, again));
  refresh();
}

NSVisualEffectView::~NSVisualEffectView() {
  // The weak pointer already keeps late notifications from reaching a dead view; removal keeps its
  // handlers from piling up in the shared centre.
  for (auto token : observers_) notify::NotificationCenter::defaultCenter().removeObserver(token);
}

void NSVisualEffectView::setMaterial(NSVisualEffectMaterial material) {
  material_ = material;
  refresh();
}

void NSVisualEffectView::setBlendingMode(NSVisualEffectBlendingMode mode) {
  blendingMode_ = mode;
  refresh();
}

void NSVisualEffectView::setState(NSVisualEffectState state) {
  state_ = state;
  refresh();
}

bool NSVisualEffectView::isActive() const {
  switch (state_) {
    case NSVisualEffectState::active: return true;
    case NSVisualEffectState::inactive: return false;
    case NSVisualEffectState::followsWindowActiveState: break;
  }
  // A view in no window counts as inactive here; in a window, being either key or main is enough.
  auto w = window();
  return w && (w->isKeyWindow() || w->isMainWindow());
}

NSColor NSVisualEffectView::materialColor(NSVisualEffectMaterial material, NSAppearanceName appearance, bool active) {
  const Tint t = tintOf(material);
  double grey = appearance == NSAppearanceName::darkAqua ? t.dark : t.light;
  double alpha = t.alpha;
  if (!active) {
    // An inactive window's material loses its vibrancy: flatter, towards the window background.
    const Tint back = tintOf(NSVisualEffectMaterial::windowBackground);
    const double toward = appearance == NSAppearanceName::darkAqua ? back.dark : back.light;
    // Half way to the window background: an inactive dark sidebar goes from 0.24 towards 0.20 and
    // ends at 0.22, with its alpha raised from 0.85 to 1.
    grey = grey + (toward - grey) * 0.5;
    alpha = 1;
  }
  return {grey, grey, grey, alpha};
}

NSColor NSVisualEffectView::backingColor() const {
  NSColor c = materialColor(material_, effectiveAppearance(), isActive());
  // Nothing of the desktop shows through the host's opaque windows.
  if (blendingMode_ == NSVisualEffectBlendingMode::behindWindow) c.alpha = 1;
  return c;
}

void NSVisualEffectView::setMaskImage(std::shared_ptr<NSImage> image, double capInset) {
  maskImage_ = std::move(image);
  // Negative, NaN and infinite insets become 0, which leaves no caps, so the whole mask is then
  // filled from one source pixel.
  capInset_ = std::isfinite(capInset) ? std::max(0.0, capInset) : 0.0;
  applyMask();
}

void NSVisualEffectView::setFrame(CGRect frame) {
  const CGSize old = this->frame().size;
  NSView::setFrame(frame);
  // A move alone keeps the mask, since it is built in the view's own bounds.
  if (maskImage_ && old != this->frame().size) applyMask();
}

void NSVisualEffectView::applyMask() {
  if (!layer()) return;
  const NSImage* mask = maskImage_.get();
  const int w = int(std::lround(bounds().width())), h = int(std::lround(bounds().height()));
  // With no image, or an empty image or view, any earlier mask is taken off and the view shows as
  // a full rectangle.
  if (!mask || mask->pixelsWide() == 0 || mask->pixelsHigh() == 0 || w <= 0 || h <= 0) {
    layer()->mask = nullptr;
    layer()->setNeedsDisplay();
    return;
  }
  // Nine parts: each target column (row) takes its cap's own source column (row), or the middle.
  const int sw = mask->pixelsWide(), sh = mask->pixelsHigh();
  // The inset is in points of the image, the copying in pixels: an image 42 pixels wide with a
  // width of 21 points gives scale 2, so an inset of 10 becomes 20.
  const double scale = mask->size().width > 0 ? sw / mask->size().width : 1;
  // The upper limit leaves at least one middle pixel between the caps: 21 pixels allow caps of 10
  // at most.
  const int cap = std::clamp(int(std::lround(capInset_ * scale)), 0, (std::min(sw, sh) - 1) / 2);
  // With src 21, cap 10 and target 100, positions 0 to 9 read pixels 0 to 9, positions 90 to 99
  // read 11 to 20, and all between repeat pixel 10. If the target is too short for both caps, the
  // first one wins the overlap.
  auto source = [cap](int t, int target, int src) {
    if (t < cap) return std::min(t, src - 1);
    if (t >= target - cap) return std::max(0, src - (target - t));
    return std::min(cap, src - 1);
  };
  // Packed at w * 4 bytes a row, while the source is stepped by its own bytesPerRow.
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y) {
    const int sy = source(y, h, sh);
    for (int x = 0; x < w; ++x) {
      const int sx = source(x, w, sw);
      std::memcpy(&out[(size_t(y) * size_t(w) + size_t(x)) * 4],
                  &mask->bytes()[size_t(sy) * size_t(mask->bytesPerRow()) + size_t(sx) * 4], 4);
    }
  }
  auto maskLayer = CALayer::make();
  maskLayer->setFrame(bounds());
  maskLayer->setContents(std::make_shared<NSImage>(w, h, std::move(out)));
  layer()->mask = maskLayer;
  layer()->setNeedsDisplay();
}

void NSVisualEffectView::viewDidMoveToWindow() {
  NSView::viewDidMoveToWindow();
  // Joining or leaving a window can change isActive and with it the colour.
  refresh();
}

void NSVisualEffectView::refresh() {
  if (!layer()) return;
  const NSColor c = backingColor();
  // Many notifications change nothing for this view; the comparison spares it the repaint.
  if (layer()->backgroundColor == c) return;
  layer()->backgroundColor = c;
  layer()->setNeedsDisplay();
}

}  // namespace ui
