#pragma once
// The two 3D controllers of a window. The desktop watch runs when the VM started with full 3D:
// it follows the guest agent's compositor (DWM) reports, declares a crash loop (recorded in the
// bundle's "gpu3d-dwm.json" so the next start steps down one level) with a banner whose button
// restarts Windows, and withdraws the record once the compositor is stable again. The guard
// banner runs when the VM started in 3D safe mode: it says why, offers the guest tools when
// drivers are missing, and says when the guest's 3D drivers are ready.
//
// Both are made by the overlay coordinator and show their banners in its strip.
// Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pivla/window/VMBannerView.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/runloop/Timer.h"
#include "vmm/display/policies/GPU3DGuardBannerPolicy.h"
#include "vmm/gpu3d/GPU3DReports.h"

namespace pivla {

class GuestWindowController;
class VMOverlayCoordinator;

class GPU3DDesktopWatchController : public std::enable_shared_from_this<GPU3DDesktopWatchController> {
 public:
  // Nothing unless the start is full 3D on a guest that is not Linux.
  static std::shared_ptr<GPU3DDesktopWatchController> make(VMOverlayCoordinator& coordinator,
                                                           const WindowSettings& settings);
  ~GPU3DDesktopWatchController();

  void received(const davoz::GPU3DDwmReport& report);
  void tick();
  void restartWindows();

  const std::string& layout() const { return layout_; }
  const std::shared_ptr<VMBannerView>& banner() const { return banner_; }
  void forgetBanner() { banner_.reset(); }
  const std::weak_ptr<VMOverlayCoordinator>& coordinator() const { return coordinator_; }

 private:
  GPU3DDesktopWatchController() = default;
  void handle(const davoz::GPU3DDesktopWatch::Event& event);
  void failed(int64_t starts);
  void showBanner(bool warning, const std::string& symbol, const std::string& text, bool offerRestart);

  std::weak_ptr<VMOverlayCoordinator> coordinator_;
  std::string layout_;
  std::optional<std::string> bundlePath_;
  davoz::GPU3DDesktopWatch watch_;
  std::shared_ptr<VMBannerView> banner_;
  std::optional<uint64_t> observer_;
  std::shared_ptr<runloop::Timer> timer_;
};

class GPU3DGuardBannerController : public std::enable_shared_from_this<GPU3DGuardBannerController> {
 public:
  using Reason = davoz::GPU3DGuardBannerPolicy::Reason;

  // Nothing unless the start is in safe mode on a guest that is not Linux.
  static std::shared_ptr<GPU3DGuardBannerController> make(VMOverlayCoordinator& coordinator,
                                                          GuestWindowController& controller,
                                                          const WindowSettings& settings);
  ~GPU3DGuardBannerController();

  void guestReport(const davoz::GPU3DGuestReport& report);
  const std::shared_ptr<VMBannerView>& banner() const { return banner_; }
  void forgetBanner() { banner_.reset(); }
  const std::weak_ptr<VMOverlayCoordinator>& coordinator() const { return coordinator_; }

 private:
  GPU3DGuardBannerController() = default;
  void showBanner(bool warning, const std::string& symbol, const std::string& text);

  std::weak_ptr<VMOverlayCoordinator> coordinator_;
  std::weak_ptr<GuestWindowController> controller_;
  Reason reason_ = Reason::noReport;
  davoz::GuestOSHint os_;
  std::optional<std::string> blocked_, cause_;
  std::shared_ptr<VMBannerView> banner_;
  std::optional<uint64_t> observer_;
  bool readyShown_ = false;
};

}  // namespace pivla
