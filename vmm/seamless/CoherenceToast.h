#pragma once
// Guest notification windows (toasts) on the Mac: which are shown, their card rectangles and
// corner radius, and the rounded mask of a seamless window's surface; and the delayed reveal of
// newly created guest windows.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/agent/GuestWindowModel.h"

namespace davoz {

// A mask kept as data: rounded rectangles filled with non-zero winding, intersected, when `clip`
// is present, with the area of the clip rectangles.
struct CoherenceMaskPath {
  struct RoundedRect {
    CGRect rect;
    CGFloat radius = 0;
    bool operator==(const RoundedRect&) const = default;
  };
  std::vector<RoundedRect> shapes;
  std::optional<std::vector<CGRect>> clip;

  // Whether the point lies in the masked area (half-open edges, as a rasteriser samples).
  bool contains(CGPoint p) const;
  bool operator==(const CoherenceMaskPath&) const = default;
};

namespace CoherenceToast {

inline constexpr CGFloat cornerRadius = 14;

bool hiddenOnMac(const GuestWindowInfo& w, bool notificationsToMac,
                 std::optional<int64_t> foreground);
std::vector<GuestWindowInfo> macWindows(const std::vector<GuestWindowInfo>& windows,
                                        bool notificationsToMac,
                                        std::optional<int64_t> foreground);
CGFloat cornerRadiusFor(const GuestWindowInfo& w);
std::vector<CGRect> occludingRects(const GuestWindowInfo& w);
std::optional<std::vector<CGRect>> localCards(const GuestWindowInfo& w, const CGRect& crop,
                                              CGFloat scale);
CoherenceMaskPath cardMaskPath(const std::vector<CGRect>& cards, CGFloat radius,
                               const std::optional<std::vector<CGRect>>& visible);

}  // namespace CoherenceToast

// Remembers when each new guest window was first seen, so it is shown only after `delay`.
class CoherenceReveal {
 public:
  explicit CoherenceReveal(double delay) : delay(delay) {}

  double delay;

  void update(const std::set<int64_t>& ids, const std::set<int64_t>& created, double now);
  std::set<int64_t> pending(double now) const;
  std::optional<double> nextCheck(double now) const;
  std::optional<double> seen(int64_t id) const;

 private:
  std::map<int64_t, double> firstSeen_;
};

}  // namespace davoz
