/*
 * Builds a fixed panel of 360 by 84 points in code and takes it through its life: make constructs
 * and lays it out, present places it and fades it in, dismiss fades it out and takes it off the
 * screen. The visible status and the text for screen readers are both set in setStatus, which
 * build calls last, once the labels and the plate exist. Button presses leave through
 * onShowWindow, and menu actions go to a weakly held target. The two mask functions give the plate
 * its rounded corners.
 */
#include "pivla/seamless/start/CoherenceStartIndicator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VMBrand/AppIcon.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/NSFont.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Screen.h"

namespace pivla::seamless {

// The side is two radii plus one pixel, which leaves a single middle row and column between the
// corners to be repeated. Radius 14 gives 14 + 1 + 14 = 29 pixels. The result is null when no
// bitmap can be created; build then leaves the plate unmasked.
std::shared_ptr<ui::NSImage> roundedMaskImage(double radius) {
  int side = int(std::lround(2 * radius + 1));
  auto bitmap = graphics::CGBitmapContext::create(side, side, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  graphics::CGPath path;
  path.addRoundedRect(CGRect(0, 0, side, side), radius, radius);
  bitmap->setFillColor(graphics::CGColor::black());
  bitmap->addPath(path);
  bitmap->fillPath();
  return vmbrand::AppIcon::imageFrom(*bitmap->makeImage());
}

// Pixels are copied, not blended, so the corners keep their exact edge. With a 29 pixel mask, a
// cap of 14 and a width of 360, columns 0 to 13 copy themselves, 14 to 345 take source column 14,
// and 346 to 359 take 15 to 28.
std::shared_ptr<ui::NSImage> stretchedMask(const ui::NSImage& mask, double capInset, CGSize size) {
  // A size that rounds to zero still gives an image of one pixel.
  int w = std::max(1, int(std::lround(size.width))), h = std::max(1, int(std::lround(size.height)));
  int sw = mask.pixelsWide(), sh = mask.pixelsHigh();
  // At most half the shorter source side, so the two caps do not overlap in the source.
  int cap = std::clamp(int(std::lround(capInset)), 0, std::min(sw, sh) / 2);
  // Each target column (row) takes the source column (row) of its cap, or the middle one.
  auto source = [cap](int t, int target, int src) {
    // The leading cap is tested first and wins when the target is narrower than two caps: at width
    // 20 and cap 14, columns 0 to 13 come from the left and 14 to 19 from source columns 23 to 28.
    if (t < cap) return t;
    if (t >= target - cap) return src - (target - t);
    return std::min(cap, src - 1);
  };
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    int sy = source(y, h, sh);
    for (int x = 0; x < w; ++x) {
      int sx = source(x, w, sw);
      // The source steps by its own bytesPerRow, which may include padding, while the output is
      // packed at four bytes a pixel.
      std::memcpy(&out[(size_t(y) * w + x) * 4], &mask.bytes()[size_t(sy) * mask.bytesPerRow() + size_t(sx) * 4], 4);
    }
  }
  return std::make_shared<ui::NSImage>(w, h, std::move(out));
}

std::shared_ptr<CoherenceStartIndicator> CoherenceStartIndicator::make(const std::string& name,
                                                                       std::weak_ptr<ui::NSObject> menuTarget) {
  // build must run after the shared pointer exists: it calls shared_from_this for the button's
  // target, which cannot work inside the constructor.
  auto p = std::shared_ptr<CoherenceStartIndicator>(new CoherenceStartIndicator(name, std::move(menuTarget)));
  p->init();
  p->build();
  return p;
}

CoherenceStartIndicator::CoherenceStartIndicator(const std::string& name, std::weak_ptr<ui::NSObject> menuTarget)
    : ui::NSPanel(CGRect(0, 0, kWidth, kHeight), ui::NSWindowStyle::borderless | ui::NSWindowStyle::nonactivatingPanel),
      menuTarget_(std::move(menuTarget)),
      name_(name) {}

void CoherenceStartIndicator::build() {
  setTitle(name_);
  isOpaque = false;
  hidesOnDeactivate = false;
  // The shared pointers own the panel, so closing it must not release it as well.
  isReleasedWhenClosed = false;
  setLevel(ui::NSWindowLevels::floating);
  isMovableByWindowBackground = true;
  setCollectionBehavior(ui::NSWindowCollection::moveToActiveSpace | ui::NSWindowCollection::fullScreenAuxiliary);

  // The content: a rounded popover-like plate (the rounded mask stretched over it).
  auto plate = ui::NSVisualEffectView::make(CGRect(0, 0, kWidth, kHeight));
  plate->setMaterial(ui::NSVisualEffectMaterial::popover);
  plate->setBlendingMode(ui::NSVisualEffectBlendingMode::behindWindow);
  plate->setState(ui::NSVisualEffectState::active);
  if (auto mask = roundedMaskImage(14)) {
    auto maskLayer = ui::CALayer::make();
    maskLayer->setFrame(CGRect(0, 0, kWidth, kHeight));
    maskLayer->setContents(stretchedMask(*mask, 14, CGSize{double(kWidth), double(kHeight)}));
    plate->layer()->mask = maskLayer;
  }
  // One element for screen readers: the name and the status.
  plate->setAccessibilityRole(ui::NSAccessibilityRole::group);
  setContentView(plate);

  icon_ = ui::NSImageView::make(vmbrand::AppIcon::make(44, 2));
  icon_->setImageScaling(ui::NSImageScaling::scaleProportionallyUpOrDown);
  nameLabel_ = ui::NSTextField::labelWithString(name_);
  statusLabel_ = ui::NSTextField::labelWithString("");
  nameLabel_->setFont(ui::NSFont::systemFontOfSize(13, ui::NSFontWeight::semibold));
  nameLabel_->setLineBreakMode(ui::NSLineBreakMode::byTruncatingTail);
  nameLabel_->setTextColor(ui::systemColor(graphics::SystemColor::label));
  statusLabel_->setFont(ui::NSFont::systemFontOfSize(11));
  statusLabel_->setTextColor(ui::systemColor(graphics::SystemColor::secondaryLabel));
  statusLabel_->setLineBreakMode(ui::NSLineBreakMode::byTruncatingTail);
  progress_ = ui::NSProgressIndicator::make();
  progress_->setControlSize(ui::NSControlSize::small);
  progress_->setIndeterminate(true);
  progress_->startAnimation();
  button_ = ui::NSButton::make("Pencereyi Göster", "showWindowPressed:");
  button_->target = std::static_pointer_cast<ui::NSObject>(shared_from_this());
  button_->setControlSize(ui::NSControlSize::small);
  button_->setFont(ui::NSFont::systemFontOfSize(11));
  button_->setToolTip("Normal VM penceresini aç (Windows açılışını izlemek ya da oturum açmak için)");
  // onShowWindow is read at the press, not here, so the owner can set it after make returns; while
  // it is empty a press does nothing.
  setActionHandler("showWindowPressed:", [this](ui::NSObject*) {
    if (onShowWindow) onShowWindow();
  });

  // [icon] 12 [ [name / status] 8 [button] ] over [progress], 16 from both sides, centred.
  const double left = 16 + 44 + 12, right = kWidth - 16, column = right - left;
  // y counts up from the bottom edge. Bar, gap and row take 12 + 8 + 30 = 50 points, so bottom is
  // (84 - 50) / 2 = 17 and the row begins at 37. Across, left is 72 and right 344, which makes the
  // column 272 wide.
  const double bar = 12, row = 30, gap = 8;
  const double bottom = (kHeight - (bar + gap + row)) / 2;
  icon_->setFrame(CGRect(16, (kHeight - 44) / 2, 44, 44));
  progress_->setFrame(CGRect(left, bottom, column, bar));
  // The button keeps its full size; a long name is cut at the end instead.
  double buttonWidth = std::ceil(graphics::textSize(button_->title(), graphics::NSFont::systemFont(11)).width) + 24;
  double rowY = bottom + bar + gap;
  button_->setFrame(CGRect(right - buttonWidth, rowY + (row - 22) / 2, buttonWidth, 22));
  // The texts get what the button leaves: beside a button 114 wide that is 272 - 114 - 8 = 150
  // points.
  double textWidth = column - buttonWidth - gap;
  nameLabel_->setFrame(CGRect(left, rowY + 14, textWidth, nameLabel_->fittingSize().height));
  statusLabel_->setFrame(CGRect(left, rowY, textWidth, statusLabel_->fittingSize().height));
  for (auto v : std::initializer_list<std::shared_ptr<ui::NSView>>{icon_, nameLabel_, statusLabel_, button_, progress_})
    plate->addSubview(v);

  setStatus("Windows başlatılıyor…");
}

// The label and the spoken text change together here; setting statusLabel_ directly would leave
// screen readers with the old status.
void CoherenceStartIndicator::setStatus(const std::string& text) {
  statusLabel_->setStringValue(text);
  accessibilityLabel_ = name_ + ": " + text;
  if (auto plate = contentView()) plate->setAccessibilityLabel(accessibilityLabel_);
}

void CoherenceStartIndicator::present() {
  if (auto screen = ui::NSScreen::mainScreen()) {
    CGRect v = screen->visibleFrame;
    // The origin is the lower left corner, so the panel's own height comes off too: a visible
    // frame of 1920 by 1056 at the origin gives x = 960 - 180 = 780 and y = 1056 - 84 - 56 = 916.
    // With no screen the panel keeps its position and still appears.
    setFrameOrigin(CGPoint{double(std::round(v.midX() - kWidth * 0.5)), double(v.maxY() - kHeight - 56)});
  }
  // Made transparent before it is ordered front, or it would flash up fully drawn ahead of the
  // fade.
  setAlphaValue(0);
  orderFrontRegardless();
  ui::NSAnimationContext::runAnimationGroup([this](ui::NSAnimationContext& ctx) {
    ctx.duration = 0.25;
    setAlphaValue(1.0);
  });
}

void CoherenceStartIndicator::dismiss() {
  // The completion runs after the fade, when the owner may have dropped the panel already. Holding
  // it weakly lets the panel go early, and the completion then does nothing.
  std::weak_ptr<CoherenceStartIndicator> weak = std::static_pointer_cast<CoherenceStartIndicator>(shared_from_this());
  ui::NSAnimationContext::runAnimationGroup(
      [this](ui::NSAnimationContext& ctx) {
        ctx.duration = 0.2;
        setAlphaValue(0);
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->progress_->stopAnimation();
        self->orderOut();
      });
}

std::shared_ptr<ui::NSObject> CoherenceStartIndicator::supplementalTargetForAction(const ui::Selector& action,
                                                                                   ui::NSObject* sender) {
  // The menu target is asked first but gets the action only if it is alive and responds to it;
  // otherwise the panel's ordinary lookup decides.
  auto target = menuTarget_.lock();
  if (target && target->respondsToSelector(action)) return target;
  return ui::NSPanel::supplementalTargetForAction(action, sender);
}

}  // namespace pivla::seamless
