#pragma once
// The Mac screens mapped onto the one guest display of seamless mode: the guest display size for
// their union, the geometry, each screen's full and usable rectangle in guest pixels, the screen
// of a window, and where a window goes when the screens change.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/agent/GuestWindowModel.h"
#include "vmm/seamless/CoherenceGeometry.h"

namespace davoz {

struct CoherenceScreen {
  uint32_t id = 0;
  CGRect frame;
  CGRect visible;
  CGFloat scale = 1;

  // `visible` defaults to the frame and is cut to it; an invalid scale becomes 1.
  CoherenceScreen(uint32_t id, CGRect frame, std::optional<CGRect> visible, CGFloat scale);
  bool operator==(const CoherenceScreen&) const = default;
};

struct CoherenceDisplayLimits {
  int64_t maxSide = 0;
  int64_t maxPixels = 0;
  static const CoherenceDisplayLimits vdisplay;
  bool operator==(const CoherenceDisplayLimits&) const = default;
};

class CoherenceDisplayLayout {
 public:
  struct Target {
    int64_t width = 0;
    int64_t height = 0;
    CGFloat scale = 0;
    bool operator==(const Target&) const = default;
  };

  // Nothing when no screen has a finite frame of at least 1 x 1 point.
  static std::optional<CoherenceDisplayLayout> make(const std::vector<CoherenceScreen>& screens);

  const std::vector<CoherenceScreen>& screens() const { return screens_; }
  const CGRect& bounds() const { return bounds_; }
  bool isMulti() const { return screens_.size() > 1; }
  CGFloat maxScale() const;

  std::optional<Target> target(const CoherenceDisplayLimits& limits) const;
  CoherenceGeometry geometry(int64_t surfaceW, int64_t surfaceH) const;
  CoherencePixelRect frameRect(size_t index, const CoherenceGeometry& g) const;
  CoherencePixelRect workRect(size_t index, const CoherenceGeometry& g, bool reserve) const;
  CoherenceInsets workInsets(const CoherenceGeometry& g, bool reserve) const;
  std::vector<CoherenceGuestScreen> guestScreens(const CoherenceGeometry& g, bool reserve) const;
  size_t screenIndex(const CoherencePixelRect& guest, const CoherenceGeometry& g) const;
  size_t screenIndex(const CGRect& mac) const;
  // Engine interface: the full-screen tracker tests its own rectangles, so nothing calls this.
  std::optional<size_t> fullscreenScreen(const CoherencePixelRect& guest, const CoherenceGeometry& g,
                                         int64_t tolerance) const;
  static CoherencePixelRect relocate(const CoherencePixelRect& rect, const CoherenceDisplayLayout& from,
                                     const CoherenceGeometry& fromGeometry,
                                     const CoherenceDisplayLayout& to,
                                     const CoherenceGeometry& toGeometry);

  bool operator==(const CoherenceDisplayLayout&) const = default;

 private:
  CoherenceDisplayLayout() = default;
  std::vector<CoherenceScreen> screens_;
  CGRect bounds_;
};

// The Mac menu bar and Dock of one screen as insets of the guest display.
namespace CoherenceWorkArea {
CoherenceInsets insets(const CGRect& frame, const CGRect& visible, int64_t guestW, int64_t guestH,
                       bool reserve);
CoherencePixelRect workRect(int64_t guestW, int64_t guestH, const CoherenceInsets& insets);
}  // namespace CoherenceWorkArea

// Where a guest window outside the usable areas should go. Engine interface: the guest places
// its own windows, so nothing in the system calls these.
namespace CoherencePlacement {

inline constexpr int64_t tolerance = 2;
inline constexpr int64_t cascadeStep = 32;

struct Decision {
  enum class Reason { nudge, center, cascade };
  CoherencePixelRect rect;
  size_t screen = 0;
  Reason reason = Reason::nudge;
  bool operator==(const Decision&) const = default;
};
// "it", "ortala", "basamak".
std::string toString(Decision::Reason reason);
std::optional<Decision::Reason> parseReason(const std::string& raw);

std::optional<size_t> screenOf(const std::vector<CoherenceGuestScreen>& screens,
                               const CoherencePixelRect& rect);
size_t pickScreen(const std::vector<CoherenceGuestScreen>& screens,
                  const std::optional<CoherencePixelRect>& active,
                  const std::optional<std::pair<int64_t, int64_t>>& cursor);
std::optional<Decision> decide(const CoherencePixelRect& window,
                               const std::vector<CoherenceGuestScreen>& screens, int64_t preferred,
                               const std::vector<CoherencePixelRect>& recent);

}  // namespace CoherencePlacement

}  // namespace davoz
