/*
 * Shows the foreground guest window's icon on the Dock tile and puts the plain application icon
 * back when there is none. show() compares the id and icon with what is already shown, and
 * compose() paints both images into one bitmap only when they differ. setDockBadge() works apart
 * from that state and compares with the tile itself.
 */
#include "pivla/seamless/start/CoherenceDockTile.h"

#include "VMBrand/AppIcon.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/ui/Application.h"
#include "vmm/runner/decisions/RunnerDecisions.h"

namespace pivla::seamless {

namespace {

std::shared_ptr<const graphics::CGImage> toCG(const ui::NSImage& image) {
  return graphics::CGImage::create(image.pixelsWide(), image.pixelsHigh(), image.bytesPerRow(),
                                   graphics::PixelLayout::premultipliedBGRA, image.bytes());
}

}  // namespace

std::shared_ptr<ui::NSImage> CoherenceDockTile::compose(const ui::NSImage& guest, const ui::NSImage* base) {
  auto bitmap = graphics::CGBitmapContext::create(kSize, kSize, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  bitmap->setInterpolationQuality(graphics::CGInterpolationQuality::high);
  // At 256 pixels the inset is 20.48, which leaves the guest icon a square of 215.04; the badge
  // below has a side of 97.28.
  const double inset = 0.08 * kSize;
  if (auto g = toCG(guest)) bitmap->drawImage(*g, CGRect(inset, inset, kSize - 2 * inset, kSize - 2 * inset));
  if (base)
    if (auto b = toCG(*base)) {
      const double side = 0.38 * kSize;
      bitmap->drawImage(*b, CGRect(kSize - side, 0, side, side));
    }
  return vmbrand::AppIcon::imageFrom(*bitmap->makeImage());
}

void CoherenceDockTile::show(std::optional<int> id, std::shared_ptr<ui::NSImage> icon) {
  auto& app = ui::NSApplication::shared();
  if (!id || !icon) {
    if (!shownID_) return;
    shownID_.reset();
    shownIcon_.reset();
    app.setApplicationIconImage(base_);
    return;
  }
  if (!davoz::DockIconRefresh::needed(shownID_, shownIcon_.get(), *id, icon.get())) return;
  // Saved before the first composed picture is set; read later, it would return that picture
  // instead of the plain icon.
  if (!base_) base_ = app.applicationIconImage();
  shownID_ = id;
  shownIcon_ = icon;
  ++draws_;
  app.setApplicationIconImage(compose(*icon, base_.get()));
}

void setDockBadge(const std::optional<std::string>& text) {
  auto& app = ui::NSApplication::shared();
  // The layer's tile keeps an empty label for "no badge".
  std::string current = app.dockTile().badgeLabel;
  std::string wanted = text.value_or("");
  if (current == wanted) return;
  app.setBadgeLabel(wanted);
}

}  // namespace pivla::seamless
