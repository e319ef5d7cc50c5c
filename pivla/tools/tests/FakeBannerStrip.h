#pragma once
// The window's banner strip as the tools updater sees it: records each banner shown (its handle
// is its index), each handle removed, and each offer of the tools CD.
#include <memory>
#include <vector>

#include "pivla/tools/ToolsBannerStrip.h"
#include "pivla/tools/ToolsUpdater.h"

namespace pivla {

class FakeBannerStrip : public ToolsBannerStrip {
 public:
  std::shared_ptr<void> addBanner(const ToolsBanner& banner) override {
    shown.push_back(banner);
    return std::make_shared<size_t>(shown.size() - 1);
  }
  void removeBanner(const std::shared_ptr<void>& handle) override {
    removed.push_back(*static_cast<size_t*>(handle.get()));
  }
  void offerToolsCD() override { ++cdOffers; }

  std::vector<ToolsBanner> shown;
  std::vector<size_t> removed;
  int cdOffers = 0;
};

}  // namespace pivla
