#pragma once
// The host side of the paravirtual display: turns the device's mode changes and dirty rectangles
// into pictures in two BGRA surfaces (front and back), copying only what changed, logging every
// present for seamless mode, holding the old picture across a guest mode change until the guest
// draws something that is not black, and handing each finished surface to onSurface.
//
// Threading: vdisplayModeChanged and the synchronous path run on the vCPU thread with the device's
// present lock held; the drain and hold expiry run on the presenter's queue; the getters and
// snapshot() on runner threads. lock_ and pendLock_ are never held together; the dirty log's own
// lock is taken inside lock_. Surfaces are locked only under lock_. The callbacks run with no
// presenter lock held.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "platform/surface/IOSurface.h"
#include "vmm/display/vdisplay/ModeChangeHold.h"
#include "vmm/display/vdisplay/VDisplayDirtyLog.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/vdisplay/VDisplayStats.h"

namespace davoz {

class VDisplayPresenter : public VDisplaySink,
                          public std::enable_shared_from_this<VDisplayPresenter> {
 public:
  using Mode = VDisplayPCI::Mode;
  using Rect = VDisplayPCI::Rect;
  using Surface = std::shared_ptr<surface::IOSurface>;
  using Image = surface::Image;

  static constexpr int maxRects = 64;
  static constexpr const char* colorSpaceKey = "IOSurfaceColorSpace";

  // `async`: presents are copied on the presenter's own queue (the runner's settings say whether).
  // `copyStats`: one line per 120 presents with their drawing time (the statistics switch).
  explicit VDisplayPresenter(bool async, base::Clock& clock = base::HostClock::shared(), bool copyStats = false);
  ~VDisplayPresenter() override;

  // Set by the runner before the device can present.
  std::function<void(const Surface&, int width, int height)> onSurface = [](const Surface&, int, int) {};
  std::function<void()> onDisabled;
  std::function<void(int held, int ms, bool timedOut)> onHoldEnded;
  // How a hold expiry is scheduled (delay in ns, already capped at 10 s): on the presenter's
  // queue by default; tests run it by hand on their clock.
  std::function<void(uint64_t delayNs, std::function<void()> work)> scheduleAfter;

  double modeChangeHold() const;
  void setModeChangeHold(double seconds);
  // Read-only views for tests and diagnostics: heldPresents, currentSurface, copiedPixels.
  int heldPresents() const;

  void vdisplayModeChanged(std::optional<Mode> mode) override;
  void vdisplayPresent(const Mode& mode, const uint8_t* vram, const std::vector<Rect>& rects) override;

  // Measures the drawing time of drained presents into `stats` (the statistics switch sets one
  // writing to standard error at creation; tests set their own). Set before the device presents.
  void setCopyStats(std::unique_ptr<VDisplayCopyStats> stats) { copyStats_ = std::move(stats); }

  void flush();
  Surface currentSurface() const;
  std::optional<std::pair<int, int>> currentSize() const;
  int64_t copiedPixels() const { return copiedPixels_.load(); }
  int64_t presents() const { return presents_.load(); }
  const std::shared_ptr<VDisplayDirtyLog>& dirtyLog() const { return dirtyLog_; }
  std::optional<Image> snapshot() const;

  // Adds new rectangles: contained ones are skipped, ones they contain are removed; above
  // maxRects the list becomes its bounding box.
  static void mergeRects(const std::vector<Rect>& add, std::vector<Rect>& into);

 private:
  void modeChangedLocked(const std::optional<Mode>& mode);
  void present(const Mode& mode, const uint8_t* vram, const std::vector<Rect>& rects,
               bool allowModeChange);
  void drainPending();
  void scheduleHoldExpiry(int generation, uint64_t delayNs);
  void holdExpired(int generation);
  Surface makeSurface(int width, int height) const;
  double uptimeSeconds() const { return static_cast<double>(clock_.nowNanos()) / 1e9; }

  base::Clock& clock_;
  mutable std::mutex lock_;
  std::vector<Surface> surfaces_;
  std::vector<Rect> stale_[2];
  int shown_ = 0;
  std::optional<Mode> mode_;
  std::atomic<int64_t> copiedPixels_{0};
  std::atomic<int64_t> presents_{0};
  std::shared_ptr<VDisplayDirtyLog> dirtyLog_ = std::make_shared<VDisplayDirtyLog>(256);
  ModeChangeHold hold_;
  std::unique_ptr<base::SerialQueue> queue_;

  std::mutex pendLock_;
  std::optional<Mode> pendMode_;
  const uint8_t* pendVram_ = nullptr;
  std::vector<Rect> pendRects_;
  bool pendScheduled_ = false;
  std::unique_ptr<VDisplayCopyStats> copyStats_;
};

}  // namespace davoz
