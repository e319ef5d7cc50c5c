/*
 * Draws one symbol as two stacked pictures, dim and tinted, and swaps them by fading their alpha
 * in opposite directions. Both public makers end in build, which sets up the pictures and an
 * appearance observer. Colour lives in the images and state lives in the alphas, so re-tinting and
 * switching never disturb each other.
 */
#include "pivla/window/ActivityGlyph.h"

#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/SymbolImage.h"

namespace pivla {

std::shared_ptr<ActivityGlyph> ActivityGlyph::make(const std::string& symbol, ui::NSColor tint,
                                                   const std::string& label) {
  return build(symbol, tint, std::nullopt, label);
}

// The colour resolved here only fills tint_; refreshAppearance resolves systemTint again for each
// appearance, whereas a glyph made from a plain NSColor keeps that colour in light and dark.
std::shared_ptr<ActivityGlyph> ActivityGlyph::make(const std::string& symbol, graphics::SystemColor tint,
                                                   const std::string& label) {
  return build(symbol, ui::systemColor(tint), tint, label);
}

std::shared_ptr<ActivityGlyph> ActivityGlyph::build(const std::string& symbol, ui::NSColor tint,
                                                    std::optional<graphics::SystemColor> systemTint,
                                                    const std::string& label) {
  auto g = std::shared_ptr<ActivityGlyph>(new ActivityGlyph());
  g->symbol_ = symbol;
  g->label_ = label;
  g->tint_ = tint;
  g->systemTint_ = systemTint;
  g->init(CGRect(0, 0, side, side));
  g->setToolTip(label);
  g->setAccessibilityLabel(label);
  g->setAccessibilityRole(ui::NSAccessibilityRole::image);
  g->dim = ui::NSImageView::make();
  g->lit = ui::NSImageView::make();
  for (auto& v : {g->dim, g->lit}) {
    v->setFrame(g->bounds());
    g->addSubview(v);
  }
  // Matches active_ starting false: setActive(false) on a new glyph returns early and would not
  // correct the alpha.
  g->lit->setAlphaValue(0);
  g->refreshAppearance();
  // A weak pointer, since a strong one in the observer block would keep the glyph alive and its
  // destructor, which removes the observer, would never run.
  std::weak_ptr<ActivityGlyph> weak = g;
  g->appearanceObserver_ = notify::NotificationCenter::defaultCenter().addObserver(
      ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
      [weak](const notify::Notification&) {
        if (auto glyph = weak.lock()) glyph->refreshAppearance();
      });
  return g;
}

ActivityGlyph::~ActivityGlyph() {
  if (appearanceObserver_) notify::NotificationCenter::defaultCenter().removeObserver(appearanceObserver_);
}

// The tint is part of the image, so both images are built again instead of recoloured in place.
void ActivityGlyph::refreshAppearance() {
  const auto appearance = ui::effectiveAppearanceIsDark() ? ui::NSAppearanceName::darkAqua : ui::NSAppearanceName::aqua;
  auto image = ui::systemSymbolImage(symbol_, label_, {12, ui::NSSymbolWeight::medium});
  dim->setImage(ui::tintedImage(image, ui::systemColor(graphics::SystemColor::tertiaryLabel, appearance)));
  lit->setImage(ui::tintedImage(image, systemTint_ ? ui::systemColor(*systemTint_, appearance) : tint_));
}

void ActivityGlyph::setActive(bool active) {
  // Repeated reports of the same state stop here, so they start no new fade.
  if (active == active_) return;
  active_ = active;
  value_ = active ? "Etkin" : "Boşta";
  auto self = std::static_pointer_cast<ActivityGlyph>(shared_from_this());
  ui::NSAnimationContext::runAnimationGroup([self, active](ui::NSAnimationContext& context) {
    // Lights at once and fades out slowly, so a burst of I/O reads as one flash.
    context.duration = active ? 0.12 : 0.5;
    context.timingFunction = ui::CAMediaTimingFunction::named(active ? ui::CAMediaTimingFunction::Name::easeOut
                                                                     : ui::CAMediaTimingFunction::Name::easeInEaseOut);
    self->lit->animator()->setAlphaValue(active ? 1 : 0);
    self->dim->animator()->setAlphaValue(active ? 0 : 1);
  });
}

}  // namespace pivla
