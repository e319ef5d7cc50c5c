#pragma once
// Carries guest frames from the producing thread (a device callback or a GPU completion) to the
// main thread through a ring of at most four surfaces: never blocks the producer, keeps at most
// one frame waiting (a newer one replaces it), never writes into a surface the window server
// still reads, and holds the last good picture across a guest mode change.
//
// One lock guards all state; onPresent, onHoldEnded, schedule and scheduleAfter are called with
// it released, so they may call back in. Scheduled work holds the presenter weakly. isInUse is
// called under the lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "platform/surface/IOSurface.h"
#include "vmm/display/vdisplay/ModeChangeHold.h"

namespace davoz {

class FrameSurfacePresenter : public std::enable_shared_from_this<FrameSurfacePresenter> {
 public:
  using Surface = std::shared_ptr<surface::IOSurface>;
  struct Frame {
    Surface surface;
    int width = 0;
    int height = 0;
  };
  static constexpr int maxSurfaces = 4;
  static constexpr const char* colorSpaceKey = "IOSurfaceColorSpace";

  explicit FrameSurfacePresenter(std::optional<std::string> colorSpaceName,
                                 base::Clock& clock = base::HostClock::shared());


  std::function<bool(const Frame&)> onPresent;
  // Defaults: the main queue, the global user-interactive queue after min(delay, 10 s), and the
  // surface's own use count.
  std::function<void(std::function<void()>)> schedule;
  std::function<bool(const Surface&)> isInUse = [](const Surface& s) { return s->isInUse(); };
  std::function<void(int held, int ms, bool timedOut)> onHoldEnded;
  std::function<void(uint64_t delayNs, std::function<void()>)> scheduleAfter;

  double modeChangeHold() const;
  void setModeChangeHold(double seconds);

  bool submitPixels(const uint8_t* pixels, int width, int height, int bytesPerRow);
  void submitSurface(const Surface& surface, int width, int height);
  Surface beginFrame(int width, int height);
  void commitFrame(const Surface& surface, int width, int height);
  void cancelFrame(const Surface& surface);
  std::optional<surface::Image> snapshot() const;
  void drain();

  // Counters and ring state, read-only (tests and diagnostics).
  int submitted() const;
  int presented() const;
  int coalesced() const;
  int dropped() const;
  int surfaceCount() const;
  int heldFrames() const;

 private:
  Surface acquireSurfaceLocked(int width, int height);
  Surface makeSurface(int width, int height) const;
  bool inRingLocked(const Surface& s) const;
  void releaseLocked(const Surface& s);  // back to free when it belongs to the ring
  Surface takeFreeLocked();
  void enqueue(const Surface& surface, int width, int height);
  // Makes the frame pending; returns whether a drain must be scheduled.
  bool replacePendingLocked(const Frame& frame);
  void scheduleDrain();
  void expireHold(int generation);

  base::Clock& clock_;
  mutable std::mutex lock_;
  const std::optional<std::string> colorSpaceName_;
  int width_ = 0, height_ = 0;
  std::vector<Surface> ring_;
  std::vector<Surface> free_;
  std::optional<Frame> pending_;
  std::optional<Frame> shown_;
  bool scheduled_ = false;
  int submitted_ = 0, presented_ = 0, coalesced_ = 0, dropped_ = 0;
  ModeChangeHold hold_;
  int holdWidth_ = 0, holdHeight_ = 0;
  std::optional<Frame> heldFrame_;
  bool lastDeliveredBlank_ = false;
};

}  // namespace davoz
