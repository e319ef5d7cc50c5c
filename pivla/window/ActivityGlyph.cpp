#include "pivla/window/ActivityGlyph.h"

#include "platform/ui/Animation.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/SymbolImage.h"

namespace pivla {

std::shared_ptr<ActivityGlyph> ActivityGlyph::make(const std::string& symbol, ui::NSColor tint,
                                                   const std::string& label) {
  auto g = std::shared_ptr<ActivityGlyph>(new ActivityGlyph());
  g->init(CGRect(0, 0, side, side));
  g->setToolTip(label);
  g->setAccessibilityLabel(label);
  g->setAccessibilityRole(ui::NSAccessibilityRole::image);
  auto image = ui::systemSymbolImage(symbol, label, {12, ui::NSSymbolWeight::medium});
  const ui::NSColor tertiary = ui::systemColor(graphics::SystemColor::tertiaryLabel);
  g->dim = ui::NSImageView::make(ui::tintedImage(image, tertiary));
  g->lit = ui::NSImageView::make(ui::tintedImage(image, tint));
  for (auto& v : {g->dim, g->lit}) {
    v->setFrame(g->bounds());
    g->addSubview(v);
  }
  g->lit->setAlphaValue(0);
  return g;
}

void ActivityGlyph::setActive(bool active) {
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
