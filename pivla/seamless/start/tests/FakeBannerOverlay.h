#pragma once
// The VM window's overlay coordinator as the start tests see it: a banner stack at the top of
// the window's content, with the `BannerSpec` each banner view was made from.
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "pivla/seamless/start/BannerOverlay.h"
#include "pivla/seamless/start/StartBanners.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace pivla::seamless {

class FakeBannerOverlay : public BannerOverlay {
 public:
  // `window`: where the banner stack is; the caller keeps it (it may set it later).
  explicit FakeBannerOverlay(const std::shared_ptr<ui::NSWindow>& window) : window_(window) {}

  bool exists() const override { return coordinator; }
  std::shared_ptr<ui::NSView> makeBanner(const BannerSpec& spec) override {
    auto v = makeBannerView(spec);
    specs[v.get()] = spec;
    return v;
  }
  void addBanner(const std::shared_ptr<ui::NSView>& v) override {
    shownBanners.push_back(v);
    v->setFrame(CGRect(0, 560, 800, 40));
    window_->contentView()->addSubview(v);
  }
  void removeBanner(const std::shared_ptr<ui::NSView>& v) override {
    std::erase(shownBanners, v);
    v->removeFromSuperview();
  }

  bool coordinator = true;
  std::map<const ui::NSView*, BannerSpec> specs;
  std::vector<std::shared_ptr<ui::NSView>> shownBanners;  // in the banner stack now

 private:
  const std::shared_ptr<ui::NSWindow>& window_;
};

}  // namespace pivla::seamless
