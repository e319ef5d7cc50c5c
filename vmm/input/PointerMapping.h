#pragma once
// Absolute pointer positions for the guest's tablets (0...32767 on each axis), mapped into the
// part of the range that lands on the monitor the window shows when the guest spreads the range
// over several monitors. The store holds the layout the guest agent last reported; the run's
// session owns one and hands it to the guest view's main thread, the control FIFO's listener and
// the agent bridge, which all use it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vmm/agent/GuestRect.h"

namespace davoz {

struct PointerLayout {
  GuestRect reference;  // the guest rectangle the absolute range covers
  GuestRect monitor;    // the monitor the window shows, in the same coordinates

  bool reachable() const;
  bool needsMapping() const;
  bool operator==(const PointerLayout&) const = default;
};

struct AbsolutePoint {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const AbsolutePoint&) const = default;
};

namespace PointerMapping {
inline constexpr int64_t maxAbs = 0x7fff;

// A normalised position (0 = left/top edge, 1 = right/bottom edge of the displayed frame) to
// the absolute range. A position that is not a number counts as 0.
AbsolutePoint map(double nx, double ny, const std::optional<PointerLayout>& layout);
// The guest pixel an absolute position lands on within a valid reference rectangle.
AbsolutePoint guestPixel(int64_t absX, int64_t absY, const GuestRect& reference);
}  // namespace PointerMapping

class PointerLayoutStore {
 public:
  // `enabled`: mapping on unless HV_POINTER_MAP is "0" (MonitorSettings::pointerMap).
  explicit PointerLayoutStore(bool enabled = true) : enabled_(enabled) {}
  void set(const std::optional<PointerLayout>& layout);
  std::optional<PointerLayout> current() const;
  void setDisplayed(int64_t width, int64_t height);

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void setEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

  // The stored layout when it applies to a frame of the given size (a size not above 0 is
  // unknown and matches any monitor), else nothing.
  std::optional<PointerLayout> effective(int64_t displayedW, int64_t displayedH) const;
  AbsolutePoint map(double nx, double ny, std::optional<int64_t> displayedW = std::nullopt,
                    std::optional<int64_t> displayedH = std::nullopt) const;

 private:
  mutable std::mutex lock_;
  std::optional<PointerLayout> layout_;
  std::atomic<bool> enabled_;
  int64_t displayedW_ = 0;
  int64_t displayedH_ = 0;
};

}  // namespace davoz
