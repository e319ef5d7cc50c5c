#pragma once
// Where the tools updater shows its banners and asks for the tools CD: the VM window's banner
// strip above the guest view, and the window's own offer of the CD.
//
// Main thread.
#include <memory>

namespace pivla {

struct ToolsBanner;

class ToolsBannerStrip {
 public:
  virtual ~ToolsBannerStrip() = default;
  // Shows a banner; the handle (when not null) is given back to remove it.
  virtual std::shared_ptr<void> addBanner(const ToolsBanner& banner) = 0;
  virtual void removeBanner(const std::shared_ptr<void>& handle) = 0;
  // The window's "CD'yi Tak": asks for the tools CD.
  virtual void offerToolsCD() = 0;
};

}  // namespace pivla
