#include "pivla/seamless/start/StartBanners.h"

#include "pivla/window/VMOverlayCoordinator.h"

namespace pivla::seamless {

namespace {

VMBannerView::ButtonStyle style(BannerSpec::Style s) {
  switch (s) {
    case BannerSpec::Style::push: return VMBannerView::ButtonStyle::push;
    case BannerSpec::Style::secondary: return VMBannerView::ButtonStyle::secondary;
    case BannerSpec::Style::link: return VMBannerView::ButtonStyle::link;
    case BannerSpec::Style::close: return VMBannerView::ButtonStyle::close;
  }
  return VMBannerView::ButtonStyle::push;
}

}  // namespace

std::shared_ptr<VMBannerView> makeBannerView(const BannerSpec& spec) {
  auto view = VMBannerView::make(spec.symbol, spec.text, spec.warning);
  view->setToolTip(spec.tooltip);
  for (const auto& b : spec.buttons) view->addButton(b.title, style(b.style), b.action);
  return view;
}

SeamlessStartHost::Overlay overlayOf(const GuestWindowController* controller) {
  SeamlessStartHost::Overlay o;
  o.exists = [controller] { return VMOverlayCoordinator::attached(controller) != nullptr; };
  o.makeBanner = [](const BannerSpec& spec) -> std::shared_ptr<ui::NSView> { return makeBannerView(spec); };
  o.addBanner = [controller](const std::shared_ptr<ui::NSView>& v) {
    if (auto c = VMOverlayCoordinator::attached(controller)) c->addBanner(v);
  };
  o.removeBanner = [controller](const std::shared_ptr<ui::NSView>& v) {
    if (auto c = VMOverlayCoordinator::attached(controller)) c->removeBanner(v);
  };
  return o;
}

}  // namespace pivla::seamless
