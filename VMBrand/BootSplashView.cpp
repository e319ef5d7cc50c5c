/*
 * Assembles the splash from four subviews over a layer that shows a gradient bitmap. A new frame
 * runs `layoutContent`, which places the column and ends in `drawBackground`; a new appearance
 * runs `applyPalette`, which clears `drawnSize_` so that the same `drawBackground` draws again at
 * an unchanged size. `iconDrawing_` looks after the icon's resolution and is told of window
 * changes. `dismissed_` makes the dismissal one-way.
 */
#include "VMBrand/BootSplashView.h"

#include <algorithm>
#include <cmath>

#include "VMBrand/AppIcon.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Window.h"

namespace vmbrand {

namespace {
constexpr double kIconEdge = 96, kLabelHeight = 28, kStatusHeight = 18, kSpinnerEdge = 16;
// The column sits this far above the view's centre.
constexpr double kLift = 16;
// The palettes: a pale centre and a grey rim in the light appearance, a slate centre and a
// near-black rim in the dark one.
const ui::NSColor kLightInner{0.98, 0.98, 0.99, 1}, kLightOuter{0.86, 0.87, 0.89, 1};
const ui::NSColor kDarkInner{0.13, 0.14, 0.17, 1}, kDarkOuter{0.05, 0.055, 0.065, 1};
// The background is drawn at a fraction of the view's size and scaled up: a soft gradient
// loses nothing, and a 4K display does not cost a 4K bitmap per resize.
constexpr double kBackgroundScale = 0.25;
}  // namespace

std::shared_ptr<BootSplashView> BootSplashView::make(const std::string& name, const std::string& status) {
  auto view = std::shared_ptr<BootSplashView>(new BootSplashView());
  view->init(CGRect(0, 0, 1280, 800));
  view->setWantsLayer(true);
  view->icon_ = ui::NSImageView::make();
  view->iconDrawing_.emplace(view->icon_, kIconEdge);
  view->nameLabel_ = ui::NSTextField::labelWithString(name);
  view->statusLabel_ = ui::NSTextField::labelWithString(status);
  view->nameLabel_->setFont(ui::NSFont::systemFontOfSize(22, ui::NSFontWeight::semibold));
  view->nameLabel_->setLineBreakMode(ui::NSLineBreakMode::byTruncatingTail);
  view->statusLabel_->setFont(ui::NSFont::systemFontOfSize(13));
  for (auto& text : {view->nameLabel_, view->statusLabel_}) text->setAlignment(ui::NSTextField::Alignment::center);
  view->spinner_ = ui::NSProgressIndicator::make();
  view->spinner_->setStyle(ui::NSProgressIndicator::Style::spinning);
  view->spinner_->setControlSize(ui::NSControlSize::small);
  view->spinner_->setIndeterminate(true);
  view->spinner_->startAnimation();
  view->setAccessibilityRole(ui::NSAccessibilityRole::group);
  view->setAccessibilityLabel(name + ": " + status);
  for (const std::shared_ptr<ui::NSView>& v : std::initializer_list<std::shared_ptr<ui::NSView>>{
           view->icon_, view->nameLabel_, view->statusLabel_, view->spinner_})
    view->addSubview(v);
  // Needs the layer and both labels, so it comes after their creation. It also draws the first
  // background; the `layoutContent` call below then finds that size already drawn and only places
  // the subviews.
  view->applyPalette();
  // A strong pointer in the block would let the observation keep the view alive, and the
  // destructor that ends the observation would not run.
  std::weak_ptr<BootSplashView> weak = view;
  view->appearanceObserver_ = notify::NotificationCenter::defaultCenter().addObserver(
      ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
      [weak](const notify::Notification&) {
        if (auto self = weak.lock()) self->applyPalette();
      });
  view->layoutContent();
  return view;
}

BootSplashView::~BootSplashView() {
  auto& center = notify::NotificationCenter::defaultCenter();
  // Zero stands for no observer registered.
  if (appearanceObserver_) center.removeObserver(appearanceObserver_);
}

// Relies on `make` having filled `iconDrawing_` before the view can enter a window. With no
// window, the icon goes back to scale 2.
void BootSplashView::viewDidMoveToWindow() { iconDrawing_->follow(window()); }

void BootSplashView::applyPalette() {
  const bool dark = ui::effectiveAppearanceIsDark();
  inner_ = dark ? kDarkInner : kLightInner;
  outer_ = dark ? kDarkOuter : kLightOuter;
  // The plain rim colour lies behind the bitmap and is what shows while there is none.
  layer()->backgroundColor = outer_;
  nameLabel_->setTextColor(ui::systemColor(graphics::SystemColor::label));
  statusLabel_->setTextColor(ui::systemColor(graphics::SystemColor::secondaryLabel));
  // At once, without a fade: the next drawing takes the new colours.
  drawnSize_ = CGSize{};
  drawBackground();
}

void BootSplashView::setFrame(CGRect frame) {
  ui::NSView::setFrame(frame);
  // `layoutContent` dereferences all the subviews, so a frame set before they exist is only
  // stored; `make` lays them out itself at its end.
  if (icon_) layoutContent();
}

std::shared_ptr<ui::NSView> BootSplashView::hitTest(CGPoint) { return nullptr; }

void BootSplashView::layoutContent() {
  const CGRect b = bounds();
  const double edge = kIconEdge;
  // A column centred in the view and lifted a little: icon, 16, name, 8, status, 24, spinner
  // (y grows upwards).
  const double total = edge + 16 + kLabelHeight + 8 + kStatusHeight + 24 + kSpinnerEdge;
  // In the initial 800-point height the column is 206 points tall: its top lies at 400 + 16 + 103
  // = 519 and the spinner ends at 313.
  double top = b.midY() + kLift + total / 2;
  // Leaves 24 points free on each side of the labels; a view narrower than 48 points gets width 0
  // instead of a negative one.
  const double width = std::max(0.0, b.width() - 48);
  icon_->setFrame(CGRect(b.midX() - edge / 2, top - edge, edge, edge));
  top -= edge + 16;
  nameLabel_->setFrame(CGRect(b.midX() - width / 2, top - kLabelHeight, width, kLabelHeight));
  top -= kLabelHeight + 8;
  statusLabel_->setFrame(CGRect(b.midX() - width / 2, top - kStatusHeight, width, kStatusHeight));
  top -= kStatusHeight + 24;
  spinner_->setFrame(CGRect(b.midX() - kSpinnerEdge / 2, top - kSpinnerEdge, kSpinnerEdge, kSpinnerEdge));
  drawBackground();
}

void BootSplashView::drawBackground() {
  const CGSize size = bounds().size;
  // An empty view has nothing to draw, and a frame change that only moves the view keeps its
  // bitmap.
  if (size.width < 1 || size.height < 1 || size == drawnSize_) return;
  drawnSize_ = size;
  // A view of 1280 × 800 points gets a bitmap of 320 × 200 pixels; the lower bound keeps tiny
  // views at one pixel.
  int w = std::max(1, int(std::lround(size.width * kBackgroundScale)));
  int h = std::max(1, int(std::lround(size.height * kBackgroundScale)));
  auto bitmap = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return;
  // Radial: from the centre colour a little above the middle to the rim colour past the corner.
  auto gradient = graphics::CGGradient::create({graphics::CGColor::rgb(inner_.red, inner_.green, inner_.blue),
                                                graphics::CGColor::rgb(outer_.red, outer_.green, outer_.blue)});
  if (gradient) {
    CGPoint start{0.5 * w, 0.55 * h};
    // `end` serves only to measure the radius, as both circles share `start` as their centre. For
    // 320 × 200 pixels the radius is about 251 and the farthest corner is about 194 away, so the
    // corners come near the rim colour without quite reaching it.
    CGPoint end{1.15 * w, 1.25 * h};
    double radius = std::hypot(end.x - start.x, end.y - start.y);
    bitmap->drawRadialGradient(*gradient, start, 0, start, radius, {true, true});
  }
  // Passing 0.25 as pixels per point gives the small bitmap the view's size in points: 320 / 0.25
  // = 1280.
  auto image = AppIcon::imageFrom(*bitmap->makeImage(), kBackgroundScale);
  layer()->setContents(image);
  layer()->setNeedsDisplay();
}

void BootSplashView::dismiss(bool animated, std::function<void()> completion) {
  if (dismissed_) return;
  // Set before the fade starts, so a second call during it returns at once.
  dismissed_ = true;
  // `shared_from_this` needs a view owned by a shared pointer, which `make` provides. The weak
  // pointer keeps a pending fade from prolonging the view's life; the completion still runs if the
  // view has gone by then.
  std::weak_ptr<BootSplashView> weak = std::static_pointer_cast<BootSplashView>(shared_from_this());
  auto finish = [weak, completion = std::move(completion)] {
    // The locked pointer holds the view through `removeFromSuperview`, which may drop the last
    // other reference.
    if (auto self = weak.lock()) {
      self->spinner_->stopAnimation();
      self->removeFromSuperview();
    }
    if (completion) completion();
  };
  if (!animated) {
    finish();
    return;
  }
  ui::NSAnimationContext::runAnimationGroup(
      [this](ui::NSAnimationContext& context) {
        context.duration = 0.3;
        context.timingFunction = ui::CAMediaTimingFunction::named(ui::CAMediaTimingFunction::Name::easeOut);
        animator()->setAlphaValue(0);
      },
      finish);
}

}  // namespace vmbrand
