/*
 * Turns a BannerSpec into the runner's banner view, translating each button's style on the way.
 */
#include "pivla/seamless/start/StartBanners.h"


namespace pivla::seamless {

namespace {

VMBannerView::ButtonStyle style(BannerSpec::Style s) {
  switch (s) {
    case BannerSpec::Style::push: return VMBannerView::ButtonStyle::push;
    case BannerSpec::Style::secondary: return VMBannerView::ButtonStyle::secondary;
    case BannerSpec::Style::link: return VMBannerView::ButtonStyle::link;
    case BannerSpec::Style::close: return VMBannerView::ButtonStyle::close;
  }
  // The switch has no default, so a compiler can warn when a new style is left out; a value
  // outside the enumeration falls through to a push button.
  return VMBannerView::ButtonStyle::push;
}

}  // namespace

std::shared_ptr<VMBannerView> makeBannerView(const BannerSpec& spec) {
  auto view = VMBannerView::make(spec.symbol, spec.text, spec.warning);
  view->setToolTip(spec.tooltip);
  for (const auto& b : spec.buttons) view->addButton(b.title, style(b.style), b.action);
  return view;
}

}  // namespace pivla::seamless
