#pragma once
// Between guest pixels (origin top left, y down) and Mac screen points (origin bottom left, y up)
// for one guest desktop laid over an area of the Mac screens; the bottom-to-top order of the
// guest windows shown; and the Mac window level of a guest window.
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/agent/GuestWindowModel.h"

namespace davoz {

struct CoherenceGeometry {
  CGRect visible;
  double scale = 1;
  int64_t guestW = 1;
  int64_t guestH = 1;

  // A scale that is not positive and finite becomes 1; sizes below 1 become 1.
  CoherenceGeometry(CGRect visible, double scale, int64_t guestW, int64_t guestH);

  CGRect macFrame(int64_t x, int64_t y, int64_t width, int64_t height) const;
  CoherencePixelRect guestRect(const CGRect& mac) const;
  CGRect contentsRect(int64_t x, int64_t y, int64_t width, int64_t height) const;
  // `local` is in points from the Mac window's top-left corner, y down. Engine interface: the
  // runner maps pointer positions from screen points (pointerPixel, absolutePointer) instead.
  std::pair<int64_t, int64_t> guestPoint(int64_t windowX, int64_t windowY, CGPoint local) const;
  // Absolute pointer coordinates in 0...32767.
  std::pair<int64_t, int64_t> absolute(int64_t x, int64_t y) const;
  static std::optional<std::pair<int64_t, int64_t>> guestResolution(CGSize visible, double scale);

  bool operator==(const CoherenceGeometry&) const = default;
};

namespace CoherencePlan {
std::vector<GuestWindowInfo> visibleBottomToTop(const GuestWindowList& list);
std::set<int64_t> removed(const std::set<int64_t>& old, const GuestWindowList& next);
}  // namespace CoherencePlan

enum class CoherenceWindowLevel { normal, floating, popUpMenu };

namespace CoherenceWindowLevels {
CoherenceWindowLevel levelFor(const GuestWindowInfo& w);
// The Mac window level number: 0, 3 or 101.
int macLevel(CoherenceWindowLevel level);
}  // namespace CoherenceWindowLevels

}  // namespace davoz
