/*
 * Builds the veil shown over a paused guest and its round resume button. Both resume paths, the
 * button's action and the veil's keyDown, end in the onResume callback that the owner sets.
 * Visibility is held in the view's hidden flag and alpha, which setShown changes together and hit
 * testing reads. A change of system appearance reaches the veil through a notification and is
 * passed on to the button, and each change of frame lays the column out again.
 */
#include "pivla/window/PausedOverlay.h"

#include <algorithm>
#include <cmath>

#include "pivla/window/WindowColors.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/Presentation.h"
#include "platform/ui/Window.h"
#include "platform/ui/SymbolImage.h"

namespace pivla {

std::shared_ptr<ResumeButton> ResumeButton::make() {
  auto b = std::shared_ptr<ResumeButton>(new ResumeButton());
  wire(b, "", {});
  b->setBordered(false);
  b->setWantsLayer(true);
  // The disc and the glyph must exist before the setFrame at the end, because the override uses
  // both without a null test. Adding the glyph after the disc puts it on top.
  b->disc = ui::NSVisualEffectView::make();
  b->disc->setMaterial(ui::NSVisualEffectMaterial::popover);
  b->disc->setBlendingMode(ui::NSVisualEffectBlendingMode::withinWindow);
  b->disc->setState(ui::NSVisualEffectState::active);
  b->disc->layer()->masksToBounds = true;
  b->disc->layer()->borderWidth = 0.5;
  b->glyph = ui::NSImageView::make();
  b->addSubview(b->disc);
  b->addSubview(b->glyph);
  ui::NSTrackingArea hover;
  // inVisibleRect makes the area follow the button's visible part, so it needn't be replaced when
  // the frame changes.
  hover.options = ui::NSTrackingArea::mouseEnteredAndExited | ui::NSTrackingArea::activeInKeyWindow |
                  ui::NSTrackingArea::inVisibleRect;
  hover.owner = b;
  b->addTrackingArea(hover);
  b->setToolTip("Sürdür (Return)");
  b->setFrame(CGRect(0, 0, 96, 96));
  return b;
}

void ResumeButton::setFrame(CGRect frame) {
  NSButton::setFrame(frame);
  const double w = frame.width(), h = frame.height();
  disc->setFrame(CGRect(0, 0, w, h));
  disc->layer()->cornerRadius = w / 2;
  // Must come before the glyph is placed: it sets the image whose width is read next. For a button
  // 96 wide and an image 40 wide, the glyph's x is (96 - 40) / 2 + 4 = 32.
  refreshAppearance();
  const double side = glyph->image() ? glyph->image()->size().width : 0;
  glyph->setFrame(CGRect((w - side) / 2 + 4, (h - side) / 2, side, side));
}

void ResumeButton::refreshAppearance() {
  const bool dark = ui::effectiveAppearanceIsDark();
  disc->layer()->borderColor = dark ? ui::NSColor{1, 1, 1, 0.18} : ui::NSColor{0, 0, 0, 0.12};
  disc->setNeedsDisplay();
  glyph->setImage(ui::tintedImage(
      ui::systemSymbolImage("play.fill", "Sürdür", {40, ui::NSSymbolWeight::semibold}), hovering ? kAccent : labelColour(dark)));
  disc->setAlphaValue(hovering ? 1.0 : 0.92);
}

// The point is in the superview's coordinates, hence the test against frame() and not bounds().
// Returning the button itself keeps the disc and the glyph from receiving the click.
std::shared_ptr<ui::NSView> ResumeButton::hitTest(CGPoint point) {
  if (isHidden() || !frame().contains(point)) return nullptr;
  return std::static_pointer_cast<ui::NSView>(shared_from_this());
}

void ResumeButton::mouseEntered(const ui::NSEvent&) {
  hovering = true;
  refreshAppearance();
}

void ResumeButton::mouseExited(const ui::NSEvent&) {
  hovering = false;
  refreshAppearance();
}

std::shared_ptr<PausedOverlayView> PausedOverlayView::make(CGRect frame) {
  auto v = std::shared_ptr<PausedOverlayView>(new PausedOverlayView());
  v->init(frame);
  v->setWantsLayer(true);
  v->title = ui::NSTextField::labelWithString("Duraklatıldı");
  v->caption = ui::NSTextField::labelWithString("Sürdür");
  v->detailLabel = ui::NSTextField::labelWithString("");
  v->detailLabel->setHidden(true);
  v->detailLabel->setWraps(true);
  v->title->setFont(ui::NSFont::systemFontOfSize(26, ui::NSFontWeight::semibold));
  v->caption->setFont(ui::NSFont::systemFontOfSize(13, ui::NSFontWeight::medium));
  v->detailLabel->setFont(ui::NSFont::systemFontOfSize(12));
  v->detailLabel->setPreferredMaxLayoutWidth(420);
  for (auto& text : {v->title, v->caption, v->detailLabel}) text->setAlignment(ui::NSTextField::Alignment::center);
  v->button = ResumeButton::make();
  v->button->setAccessibilityLabel("Sürdür");
  v->button->setToolTip("Sürdür (Return)");
  // The view owns the button and the button keeps this handler, so a strong capture would be a
  // cycle that keeps the view alive. onResume is looked up at the click, so it may be set or
  // replaced after make.
  std::weak_ptr<PausedOverlayView> weak = v;
  v->button->setActionHandler("resume:", [weak](ui::NSObject*) {
    if (auto o = weak.lock(); o && o->onResume) o->onResume();
  });
  v->button->action = "resume:";
  v->button->target = v->button;
  for (auto& sub : std::vector<std::shared_ptr<ui::NSView>>{v->title, v->button, v->caption, v->detailLabel}) {
    v->addSubview(sub);
  }
  v->setAccessibilityRole(ui::NSAccessibilityRole::group);
  v->setAccessibilityLabel("Sanal makine duraklatıldı");
  // Starts hidden and with zero alpha, the same state that setShown(false) leaves.
  v->setHidden(true);
  v->setAlphaValue(0);
  // Needs the labels and the button in place, since it colours them all without null tests.
  v->refreshAppearance();
  v->layoutOverlay();
  v->appearanceObserver_ = notify::NotificationCenter::defaultCenter().addObserver(
      ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
      [weak](const notify::Notification&) {
        if (auto o = weak.lock()) o->refreshAppearance();
      });
  return v;
}

// The centre would otherwise keep the block registered after the view is gone; the weak pointer in
// it covers a notification already on its way.
PausedOverlayView::~PausedOverlayView() {
  if (appearanceObserver_) notify::NotificationCenter::defaultCenter().removeObserver(appearanceObserver_);
}

void PausedOverlayView::refreshAppearance() {
  const bool dark = ui::effectiveAppearanceIsDark();
  layer()->backgroundColor = dark ? ui::NSColor{0, 0, 0, 0.62} : ui::NSColor{1, 1, 1, 0.66};
  title->setTextColor(labelColour(dark));
  caption->setTextColor(secondaryLabelColour(dark));
  detailLabel->setTextColor(secondaryLabelColour(dark));
  button->refreshAppearance();
}

void PausedOverlayView::setFrame(CGRect frame) {
  NSView::setFrame(frame);
  // A frame can be set before make has created the children; layoutOverlay would then dereference
  // null pointers.
  if (button && detailLabel) layoutOverlay();
  // The cursor rectangle is made from bounds(), so it is out of date after a resize until the
  // window asks for it again.
  if (auto w = window()) w->invalidateCursorRectsForView(*this);
}

void PausedOverlayView::layoutOverlay() {
  // A centred column: title, the 96-point button, caption and, when there is one, the detail
  // (a hidden detail takes no room, so the rest stays centred without it).
  const double w = frame().width(), h = frame().height();
  const bool withDetail = !detailLabel->isHidden();
  const double detailWidth = std::min(420.0, w);
  double detailHeight = 32;
  // A separate label with the same font and wrapping width is measured, so the visible one isn't
  // disturbed. The height is rounded up to keep the last line whole and never goes below 32.
  if (withDetail) {
    auto measure = ui::NSTextField::labelWithString(detailLabel->stringValue());
    measure->setFont(detailLabel->font());
    measure->setWraps(true);
    measure->setPreferredMaxLayoutWidth(detailWidth);
    detailHeight = std::max(detailHeight, std::ceil(measure->fittingSize().height));
  }
  // These numbers repeat the heights and gaps passed to place below and must change with them.
  // Without a detail the column is 176, so in a view 600 high top starts at 388 and the caption
  // ends at 212, leaving 212 above and below.
  const double column = 32 + 22 + 96 + 8 + 18 + (withDetail ? 16 + detailHeight : 0);
  double top = (h + column) / 2;  // the view is not flipped: y grows upwards
  auto place = [&](const std::shared_ptr<ui::NSView>& v, double width, double height, double after) {
    top -= height;
    v->setFrame(CGRect((w - width) / 2, top, width, height));
    top -= after;
  };
  place(title, 240, 32, 22);
  place(button, 96, 96, 8);
  place(caption, 120, 18, 16);
  // A hidden detail still gets a frame, below the centred column, where it doesn't show.
  place(detailLabel, detailWidth, detailHeight, 0);
}

// The detail's hidden flag is set before the layout, which reads it to choose the column's height.
// An empty but present string still counts as a detail and takes its room.
void PausedOverlayView::setShown(bool shown, const std::optional<std::string>& detail) {
  detailLabel->setStringValue(detail.value_or(""));
  detailLabel->setHidden(!detail);
  layoutOverlay();
  setHidden(!shown);
  setAlphaValue(shown ? 1 : 0);
  // resetCursorRects adds a rectangle only while the view is visible, so both showing and hiding
  // need a fresh round.
  if (auto w = window()) w->invalidateCursorRectsForView(*this);
}

void PausedOverlayView::resetCursorRects() {
  if (!isHidden()) addCursorRect(bounds(), ui::NSCursor::arrowCursor());
}

std::shared_ptr<ui::NSView> PausedOverlayView::hitTest(CGPoint point) {
  if (isHidden() || alphaValue() <= 0 || !frame().contains(point)) return nullptr;
  // Children are asked first so that the button gets its clicks. Everything else inside the frame
  // falls to the veil, whose empty mouse handlers swallow it.
  if (auto hit = NSView::hitTest(point)) return hit;
  return std::static_pointer_cast<ui::NSView>(shared_from_this());
}

// Other keys are dropped here and not passed to the base class.
void PausedOverlayView::keyDown(const ui::NSEvent& event) {
  // Return, Space, keypad Enter.
  if ((event.keyCode == 36 || event.keyCode == 49 || event.keyCode == 76) && onResume) onResume();
}

}  // namespace pivla
