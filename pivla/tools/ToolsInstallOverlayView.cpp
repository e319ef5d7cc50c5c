#include "pivla/tools/ToolsInstallOverlayView.h"

#include "pivla/window/WindowColors.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/Window.h"

namespace pivla {

std::shared_ptr<ToolsInstallOverlayView> ToolsInstallOverlayView::make() {
  auto o = std::shared_ptr<ToolsInstallOverlayView>(new ToolsInstallOverlayView());
  o->init(CGRect(0, 0, 640, 480));
  o->setWantsLayer(true);
  o->layer()->backgroundColor = ui::NSColor{0.04, 0.045, 0.055, 1};
  o->icon = ui::NSImageView::make();
  o->icon->setFrame(CGRect(0, 0, iconSide, iconSide));
  o->iconDrawing_.emplace(o->icon, iconSide);
  o->title = ui::NSTextField::labelWithString("Tavrin Araçları kuruluyor");
  // The cover is dark in either appearance: its texts take the dark appearance's colours.
  o->title->setTextColor(labelColour(true));
  o->title->setFont(ui::NSFont::systemFontOfSize(22, ui::NSFontWeight::semibold));
  o->title->setAlignment(ui::NSTextField::Alignment::center);
  o->title->sizeToFit();
  o->spinner = ui::NSProgressIndicator::make();
  o->spinner->setStyle(ui::NSProgressIndicator::Style::spinning);
  o->spinner->setIndeterminate(true);
  o->spinner->setControlSize(ui::NSControlSize::regular);
  o->spinner->sizeToFit();
  o->detail = ui::NSTextField::labelWithString(
      "Bu birkaç dakika sürebilir; Windows bir kez yeniden başlayabilir.\n"
      "Bu sırada klavye ve fare Windows'a gönderilmez.");
  o->detail->setWraps(true);
  o->detail->setFont(ui::NSFont::systemFontOfSize(13));
  o->detail->setAlignment(ui::NSTextField::Alignment::center);
  o->detail->setPreferredMaxLayoutWidth(420);
  o->detail->sizeToFit();
  o->detail->setTextColor(secondaryLabelColour(true));
  o->hideButton = ui::NSButton::make("Gizle", "hidePressed");
  o->hideButton->target = o;
  o->hideButton->setToolTip("Katmanı gizler; kurulum sürer");
  std::weak_ptr<ToolsInstallOverlayView> weak = o;
  o->setActionHandler("hidePressed", [weak](ui::NSObject*) {
    if (auto self = weak.lock()) self->hidePressed();
  });
  o->stack = ui::NSStackView::make(ui::NSStackView::Orientation::vertical);
  o->stack->spacing = 12;
  for (const std::shared_ptr<ui::NSView>& v : std::vector<std::shared_ptr<ui::NSView>>{
           o->icon, o->title, o->spinner, o->detail, o->hideButton})
    o->stack->addArrangedSubview(v);
  // The button stands a little apart from the text above it.
  o->stack->setCustomSpacing(18, *o->icon);
  o->stack->setCustomSpacing(18, *o->title);
  o->stack->setCustomSpacing(18, *o->spinner);
  o->stack->setCustomSpacing(26, *o->detail);
  o->addSubview(o->stack);
  o->setFrame(o->frame());
  o->setHidden(true);
  o->setAlphaValue(0);
  // One element for a screen reader: a group that says what goes on.
  o->setAccessibilityRole(ui::NSAccessibilityRole::group);
  o->setAccessibilityLabel("Tavrin Araçları kuruluyor. Bu birkaç dakika sürebilir.");
  return o;
}

void ToolsInstallOverlayView::viewDidMoveToWindow() { iconDrawing_->follow(window()); }

ToolsInstallOverlayView::~ToolsInstallOverlayView() = default;

void ToolsInstallOverlayView::setFrame(CGRect frame) {
  ui::NSView::setFrame(frame);
  if (!stack) return;
  // Centred, at most 420 points wide for the text and 24 points from either side.
  const double width = std::min(420.0, std::max(0.0, frame.width() - 48));
  // The stack lays its views out from its top: it is as tall as they are with their spacings,
  // so the column's middle is the cover's.
  const auto& views = stack->arrangedSubviews();
  double height = 0;
  for (size_t i = 0; i < views.size(); ++i)
    height += views[i]->frame().height() + (i + 1 < views.size() ? stack->customSpacingAfterView(*views[i]) : 0);
  stack->setFrame(CGRect((frame.width() - width) / 2, (frame.height() - height) / 2, width, height));
}

void ToolsInstallOverlayView::setShown(bool shown, bool animated) {
  if (shown_ == shown) return;
  shown_ = shown;
  if (shown) {
    setHidden(false);
    spinner->startAnimation();
  }
  const uint64_t fade = ++fade_;
  std::weak_ptr<ToolsInstallOverlayView> weak = std::static_pointer_cast<ToolsInstallOverlayView>(shared_from_this());
  auto finished = [weak, fade] {
    auto self = weak.lock();
    // A show during a fade-out keeps the overlay up.
    if (!self || self->fade_ != fade || self->shown_) return;
    self->setHidden(true);
    self->spinner->stopAnimation();
  };
  if (animated) {
    ui::NSAnimationContext::runAnimationGroup(
        [&](ui::NSAnimationContext& context) {
          context.duration = 0.25;
          setAlphaValue(shown ? 1 : 0);
        },
        finished);
  } else {
    setAlphaValue(shown ? 1 : 0);
    finished();
  }
  if (auto w = window()) w->invalidateCursorRectsForView(*this);
}

void ToolsInstallOverlayView::hidePressed() {
  if (onHide) onHide();
}

std::shared_ptr<ui::NSView> ToolsInstallOverlayView::hitTest(CGPoint point) {
  if (!shown_) return nullptr;
  // Everything inside goes to the overlay or its button, never to the guest view below.
  return ui::NSView::hitTest(point);
}

void ToolsInstallOverlayView::resetCursorRects() {
  if (shown_) addCursorRect(bounds(), ui::NSCursor::arrowCursor());
}

}  // namespace pivla
