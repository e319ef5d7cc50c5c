/*
 * Builds a floating toast panel and reports its end to the owner a single time. The factory stores
 * the callback before it lays out the icon and the three labels, so the banner is complete when
 * the owner receives it. A click and a close by the owner both go through the same close function,
 * where a flag lets only the first one through. The rounded shape comes from a small mask image
 * stretched over the content view.
 */
#include "pivla/integration/ToastBanner.h"

#include <cmath>

#include "pivla/integration/Images.h"
#include "pivla/window/WindowColors.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/Presentation.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGPath.h"

namespace pivla {

ToastBanner::ToastBanner() : ui::NSPanel(CGRect(0, 0, width, height), style) {}

std::shared_ptr<ToastBanner> ToastBanner::make(const davoz::GuestToast& toast, const std::string& subtitle,
                                               std::shared_ptr<ui::NSImage> icon, OnClose onClose) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. Shared
  // ownership has to exist before close runs, since that calls shared_from_this.
  std::shared_ptr<ToastBanner> banner(new ToastBanner());
  banner->init();
  banner->onClose_ = std::move(onClose);
  banner->build(toast, subtitle, std::move(icon));
  return banner;
}

void ToastBanner::build(const davoz::GuestToast& toast, const std::string& subtitle, std::shared_ptr<ui::NSImage> icon) {
  setLevel(ui::NSWindowLevels::status);
  setCollectionBehavior(behavior);
  hidesOnDeactivate = false;
  isOpaque = false;
  becomesKeyOnlyIfNeeded = true;

  auto content = ui::NSVisualEffectView::make(CGRect(0, 0, width, height));
  content->setMaterial(ui::NSVisualEffectMaterial::popover);
  content->setState(ui::NSVisualEffectState::active);
  mask_ = maskImage(14);
  content->setMaskImage(mask_, 14);

  icon_ = ui::NSImageView::make(icon ? icon : integration::symbolImage("bell.badge", 32));
  // The y axis points up, so the subtitle at 62 lies above the title at 44 and the body at 8. The
  // icon spans 26 to 58 and is centred in the height of 84; the labels run from 56 to 326, which
  // leaves the same 14-point margin on the right as the icon has on the left.
  icon_->setFrame(CGRect(14, 26, 32, 32));
  icon_->setImageScaling(ui::NSImageScaling::scaleProportionallyUpOrDown);
  content->addSubview(icon_);

  subtitle_ = ui::NSTextField::labelWithString(subtitle);
  subtitle_->setFrame(CGRect(56, 62, 270, 15));
  // A toast without a title shows the application's name in the bold line instead of leaving it
  // blank.
  title_ = ui::NSTextField::labelWithString(toast.title.empty() ? toast.app : toast.title);
  title_->setFrame(CGRect(56, 44, 270, 17));
  body_ = ui::NSTextField::labelWithString(toast.body);
  body_->setFrame(CGRect(56, 8, 270, 34));
  // Wrapping labels: the body breaks onto its second line instead of running out of the banner.
  for (const auto& label : {subtitle_, title_, body_}) {
    label->setWraps(true);
    label->setLineBreakMode(ui::NSLineBreakMode::byTruncatingTail);
  }
  subtitle_->setFont(ui::NSFont::systemFontOfSize(11));
  subtitle_->setMaximumNumberOfLines(1);
  title_->setFont(ui::NSFont::boldSystemFontOfSize(13));
  title_->setMaximumNumberOfLines(1);
  body_->setFont(ui::NSFont::systemFontOfSize(12));
  body_->setMaximumNumberOfLines(2);
  const bool dark = ui::effectiveAppearanceIsDark();
  subtitle_->setTextColor(secondaryLabelColour(dark));
  title_->setTextColor(labelColour(dark));
  body_->setTextColor(labelColour(dark));
  content->addSubview(subtitle_);
  content->addSubview(title_);
  content->addSubview(body_);
  setContentView(content);
  accessibilityLabel_ = "Windows bildirimi: " + toast.title;
}

std::shared_ptr<ui::NSImage> ToastBanner::maskImage(double radius) {
  // Two corners plus one pixel between them: radius 14 gives a side of 29. The caps of 14 keep the
  // corners unscaled while the single middle pixel stretches to the banner's size.
  const int side = int(std::lround(2 * radius + 1));
  auto bitmap = graphics::CGBitmapContext::create(side, side, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  graphics::CGPath path;
  path.addRoundedRect(CGRect(0, 0, side, side), radius, radius);
  bitmap->setFillColor(graphics::CGColor::black());
  bitmap->addPath(path);
  bitmap->fillPath();
  auto drawn = bitmap->makeImage();
  return drawn ? integration::nsImage(*drawn) : nullptr;
}

void ToastBanner::close(bool clicked) {
  if (closed_) return;
  // Set before the panel is ordered out and the callback runs, so a close made from inside the
  // callback returns at the check above and the owner is not told twice.
  closed_ = true;
  orderOut();
  // The owner may drop its last reference to the banner in the callback.
  auto keep = std::static_pointer_cast<ToastBanner>(shared_from_this());
  if (onClose_) onClose_(*this, clicked);
}

void ToastBanner::sendEvent(const ui::NSEvent& event) {
  // The banner ends on the release of the button, not on the press, and the event is not passed
  // on, because the panel is already closed. Other events get the panel's normal handling.
  if (event.type == ui::NSEventType::leftMouseUp) {
    close(true);
    return;
  }
  ui::NSPanel::sendEvent(event);
}

}  // namespace pivla
