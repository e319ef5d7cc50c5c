/*
 * Draws a status capsule with a spinner and one line of text, over an optional dimming layer. The
 * view is built once, hidden and fully transparent; show sets the text, lays the capsule out again
 * and fades in, and hide fades out and then really hides it. The view's alpha is the state the two
 * share: the end of a fade-out reads it to see whether a newer show has taken over.
 */
#include "pivla/window/StatusHUD.h"

#include "pivla/window/WindowColors.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Presentation.h"

namespace pivla {

std::shared_ptr<StatusHUDView> StatusHUDView::make(CGRect frame) {
  auto v = std::shared_ptr<StatusHUDView>(new StatusHUDView());
  v->init(frame);
  v->setWantsLayer(true);
  v->dimView = ui::NSView::make(CGRect(0, 0, frame.width(), frame.height()));
  v->dimView->setWantsLayer(true);
  v->dimView->layer()->backgroundColor = ui::NSColor{0, 0, 0, 0.25};
  v->dimView->setHidden(true);
  v->capsule = ui::NSVisualEffectView::make(CGRect(0, 0, 200, 34));
  v->capsule->setMaterial(ui::NSVisualEffectMaterial::hudWindow);
  v->capsule->setBlendingMode(ui::NSVisualEffectBlendingMode::withinWindow);
  v->capsule->setState(ui::NSVisualEffectState::active);
  // Half the capsule's height of 34, which makes its ends round.
  v->capsule->layer()->cornerRadius = 17;
  v->capsule->layer()->masksToBounds = true;
  v->capsule->layer()->borderWidth = 0.5;
  v->spinner = ui::NSProgressIndicator::make();
  v->spinner->setStyle(ui::NSProgressIndicator::Style::spinning);
  v->spinner->setControlSize(ui::NSControlSize::small);
  v->spinner->setIndeterminate(true);
  v->label = ui::NSTextField::labelWithString("");
  v->label->setFont(ui::NSFont::systemFontOfSize(13, ui::NSFontWeight::medium));
  v->capsule->addSubview(v->spinner);
  v->capsule->addSubview(v->label);
  v->addSubview(v->dimView);
  v->addSubview(v->capsule);
  v->setAccessibilityRole(ui::NSAccessibilityRole::staticText);
  v->setHidden(true);
  v->setAlphaValue(0);
  v->refreshAppearance();
  v->layoutCapsule();
  // The observer holds the view weakly, so the registration doesn't keep it alive; the destructor
  // removes it.
  std::weak_ptr<StatusHUDView> weak = v;
  v->appearanceObserver_ = notify::NotificationCenter::defaultCenter().addObserver(
      ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
      [weak](const notify::Notification&) {
        if (auto h = weak.lock()) h->refreshAppearance();
      });
  return v;
}

StatusHUDView::~StatusHUDView() {
  if (appearanceObserver_) notify::NotificationCenter::defaultCenter().removeObserver(appearanceObserver_);
}

void StatusHUDView::refreshAppearance() {
  const bool dark = ui::effectiveAppearanceIsDark();
  // These are fixed colours picked for one appearance, so they have to be set again each time it
  // changes.
  capsule->layer()->borderColor = dark ? ui::NSColor{1, 1, 1, 0.14} : ui::NSColor{0, 0, 0, 0.10};
  label->setTextColor(labelColour(dark));
}

void StatusHUDView::setFrame(CGRect frame) {
  NSView::setFrame(frame);
  // The frame can be set before make has built the subviews; there is nothing to lay out then.
  if (capsule) layoutCapsule();
}

void StatusHUDView::layoutCapsule() {
  // The capsule's width follows the text: 14 in, a 16-point spinner, 8, the text, 16 in.
  const double textWidth = label->fittingSize().width;
  // A text 100 points wide gives a capsule of 154. In a view 800 wide it starts at x = 323, and
  // its label runs from 38 to 138, leaving 16 at the right.
  const double width = 14 + 16 + 8 + textWidth + 16;
  const CGRect b = bounds();
  dimView->setFrame(b);
  capsule->setFrame(CGRect((b.width() - width) / 2, 28, width, 34));
  spinner->setFrame(CGRect(14, 9, 16, 16));
  label->setFrame(CGRect(14 + 16 + 8, 8, textWidth, 18));
}

void StatusHUDView::show(const std::string& text, bool dim) {
  label->setStringValue(text);
  accessibilityLabel_ = text;
  applyAccessibilityLabel();
  dimView->setHidden(!dim);
  // Has to follow the new text, because the width is measured from the label.
  layoutCapsule();
  setHidden(false);
  spinner->startAnimation();
  ui::NSAnimationContext::runAnimationGroup([&](ui::NSAnimationContext& ctx) {
    ctx.duration = 0.2;
    animator()->setAlphaValue(1);
  });
}

void StatusHUDView::hide() {
  std::weak_ptr<StatusHUDView> weak = std::static_pointer_cast<StatusHUDView>(shared_from_this());
  ui::NSAnimationContext::runAnimationGroup(
      [&](ui::NSAnimationContext& ctx) {
        ctx.duration = 0.25;
        animator()->setAlphaValue(0);
      },
      [weak] {
        auto self = weak.lock();
        // A show in between wins.
        if (!self || self->alphaValue() > 0) return;
        self->setHidden(true);
        self->spinner->stopAnimation();
      });
}

}  // namespace pivla
