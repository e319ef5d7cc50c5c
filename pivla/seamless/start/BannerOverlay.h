#pragma once
// The VM window's overlay coordinator as the seamless start shows its banners there: whether a
// coordinator is installed, a banner view made from a `BannerSpec`, and the banner stack. The
// CoordinatorOverlay plays it over the window controller's coordinator.
//
// Main thread.
#include <memory>

namespace ui {
class NSView;
}

namespace pivla::seamless {

struct BannerSpec;

class BannerOverlay {
 public:
  virtual ~BannerOverlay() = default;
  virtual bool exists() const = 0;
  virtual std::shared_ptr<ui::NSView> makeBanner(const BannerSpec& spec) = 0;
  virtual void addBanner(const std::shared_ptr<ui::NSView>& view) = 0;
  virtual void removeBanner(const std::shared_ptr<ui::NSView>& view) = 0;
};

}  // namespace pivla::seamless
