#pragma once
// The control pipe's window, display and application commands, carried out on the window. Each
// finds its target when it runs (the guest window controller: the delegate of the first window
// whose delegate is one) and does nothing when the target is missing.
//
// Main thread (the pipe hops there before calling), except where the interface says otherwise.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pivla/window/WindowControl.h"

namespace pivla {

class DisplaySettings;
class GuestCursor;
class VMBannerView;

class GuestWindowControl final : public WindowControl {
 public:
  // `hostDisplay`: whether the runner's settings name a display (WindowSettings::hostDisplay), where
  // the main screen's size is asked; the quality, effects and scale commands change `settings`,
  // and the cursor report reads `cursor`; both outlive this object.
  GuestWindowControl(bool hostDisplay, DisplaySettings& settings, GuestCursor& cursor);

  // The main screen's size in pixels (its frame times its backing scale), for the guest's EDID.
  // Nothing when no display can be asked (`hostDisplay` false: neither DISPLAY nor
  // WAYLAND_DISPLAY is set and no Qt platform is named), so a headless run never starts the
  // window system.
  static std::optional<std::pair<int, int>> hostMainScreenPixelSize(bool hostDisplay);

  std::optional<std::pair<int, int>> hostMainScreenPixelSize() const override;
  void setContentSize(int width, int height) override;
  void setViewMode(const std::string& mode) override;
  void setCaptured(bool captured) override;
  void setDisplayQuality(const std::string& quality) override;
  void setReduceEffects(bool reduce) override;
  void setFullScreenScale(const std::string& scale) override;
  std::string cursorReport(const std::optional<std::string>& path) override;
  void application(const std::string& action) override;
  // Clicks the tools overlay's hide button as a person would (a press and a release posted at its
  // centre through the window system); the log line, or nothing when there is no shown overlay
  // with a button in a window.
  std::optional<std::string> clickToolsOverlayHide() override;
  // The resume health check's warning as a banner over the guest (replacing an earlier one), with
  // a close button.
  void showResumeWarning(const std::string& message) override;
  std::optional<davoz::SuspendDisplayState> suspendDisplayState() override;

 private:
  bool hostDisplay_ = false;
  DisplaySettings& settings_;
  GuestCursor& cursor_;
  // The resume warning now shown; a new warning replaces it.
  std::shared_ptr<std::weak_ptr<VMBannerView>> resumeBanner_ = std::make_shared<std::weak_ptr<VMBannerView>>();
};

}  // namespace pivla
