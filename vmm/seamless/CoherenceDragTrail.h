#pragma once
// The places where the guest frame may still show a window dragged ahead of the guest (its
// trail), and how the runner refreshes the underlay of the windows below it: which parts of a
// crop are copied again, which are filled with a flat colour, and which colour.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace davoz {

// 4096 colour buckets keyed by the top four bits of each channel; the winner has the most
// samples (the lower key on a tie) and its colour is the average of its samples. `visit` calls
// its argument with (red, green, blue) for every sample; it is run twice, once to count and once
// to average the winning bucket, so that only 4096 counters are touched per sample.
template <class Visit>
std::optional<uint32_t> coherenceWinningColor(const Visit& visit) {
  static_assert(sizeof(uint32_t) == 4);
  std::vector<uint32_t> counts(4096, 0);
  bool any = false;
  auto key = [](uint32_t r, uint32_t g, uint32_t b) { return (b >> 4) | (g >> 4) << 4 | (r >> 4) << 8; };
  visit([&](uint32_t r, uint32_t g, uint32_t b) {
    counts[key(r, g, b) & 0xFFF]++;
    any = true;
  });
  if (!any) return std::nullopt;
  uint32_t best = 0;
  for (uint32_t k = 1; k < 4096; ++k)
    if (counts[k] > counts[best]) best = k;
  uint64_t n = 0, red = 0, green = 0, blue = 0;
  visit([&](uint32_t r, uint32_t g, uint32_t b) {
    if ((key(r, g, b) & 0xFFF) != best) return;
    ++n, red += r, green += g, blue += b;
  });
  return uint32_t(red / n) << 16 | uint32_t(green / n) << 8 | uint32_t(blue / n);
}

class CoherenceDragTrail {
 public:
  using Rect = VDisplayPCI::Rect;
  struct Entry {
    Rect rect;
    double time = 0;
    bool operator==(const Entry&) const = default;
  };
  struct Sample {
    int64_t x = 0, y = 0;
    uint32_t rgb = 0;
  };
  struct Fill {
    uint32_t rgb = 0;
    bool fresh = false;
    bool operator==(const Fill&) const = default;
  };

  CoherenceDragTrail(double recent, double blindWindow, std::vector<int64_t> shadow);

  double recent;
  double blindWindow;
  std::vector<int64_t> shadow;  // left, top, right, bottom
  double maxLinger = 1.5;

  const std::vector<Entry>& entries() const { return entries_; }
  std::optional<int64_t> id() const { return id_; }
  bool dragging() const { return dragging_; }
  std::optional<double> lastDrawnTime() const { return lastDrawnTime_; }
  std::optional<double> releasedAt() const { return releasedAt_; }
  bool active() const { return id_.has_value(); }

  void begin(int64_t id, const Rect& start, double now);
  void list(const Rect& rect, double now);
  void drawn(const Rect& rect, double now);
  void released(double now);
  void cancel();
  void age(double now);
  std::vector<Rect> rects() const;
  std::vector<Rect> unknown() const { return rects(); }
  std::optional<std::vector<Rect>> exclusion(const Rect& drawn) const;
  bool settled(double now) const;
  std::optional<double> nextCheck(double now) const;

  static std::array<int64_t, 4> margins(std::optional<int64_t> dpi);
  // (copy, fill) for one window's crop.
  static std::pair<std::vector<Rect>, std::vector<Rect>> underlayRefresh(
      const Rect& crop, const std::vector<Rect>& unknown,
      const std::optional<std::vector<Rect>>& dirty, const std::vector<Rect>& exclude);
  static std::vector<int64_t> lower(const std::vector<int64_t>& bottomToTop, int64_t dragged);
  static std::vector<std::pair<int64_t, bool>> underlayJobs(const std::vector<int64_t>& bottomToTop,
                                                            int64_t dragged, bool upper);
  static std::optional<uint32_t> fillColor(const std::vector<Sample>& samples,
                                           const std::vector<Rect>& excluding);
  static std::optional<Fill> underlayFill(const std::vector<Sample>& samples,
                                          const std::vector<Rect>& unknown,
                                          std::optional<uint32_t> cached);
  static std::vector<CGRect> localUnknown(const std::vector<Rect>& rects, const Rect& crop);

 private:
  Rect widened(const Rect& r) const;

  std::vector<Entry> entries_;
  std::optional<int64_t> id_;
  bool dragging_ = false;
  std::optional<double> lastDrawnTime_;
  std::optional<double> releasedAt_;
};

}  // namespace davoz
