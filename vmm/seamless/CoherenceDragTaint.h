#pragma once
// The snapshot of a dragged window holds other windows' pixels where they covered it at the
// press (taint). Tracks those areas until the guest has redrawn them, gives the geometry of the
// retake, and paints tainted areas with the window's dominant colour meanwhile. Also the time
// limit of a snapshot taken ahead of a drag and the timeline of one drag start.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace davoz {

class CoherenceDragTaint {
 public:
  using Rect = VDisplayPCI::Rect;
  // The areas redrawn since a sequence number, and whether the log still covers that period.
  using DirtySince = std::function<std::pair<std::vector<Rect>, bool>(int64_t)>;

  explicit CoherenceDragTaint(double settle) : settle(settle) {}

  double settle;
  const std::vector<Rect>& rects() const { return rects_; }
  // Read-only state for inspection; the tracker alone changes it.
  std::optional<double> clearSince() const { return clearSince_; }
  std::optional<int64_t> clearSeq() const { return clearSeq_; }
  bool tainted() const { return !rects_.empty(); }

  void snapshot(const Rect& snap, const std::vector<CGRect>& occluders);
  static std::vector<Rect> taint(const Rect& snap, const std::vector<CGRect>& occluders);
  void reset();
  bool update(bool occluded, bool drawn, double now, bool fast, std::optional<int64_t> seq,
              const DirtySince& dirty);
  std::optional<double> nextCheck(double now) const;

  static bool covered(const std::vector<Rect>& a, const std::vector<Rect>& by);
  static bool fastRefresh(const Rect& shown, const Rect& target, const Rect& snap);
  static std::optional<Rect> refreshRect(const Rect& shown, const Rect& target, const Rect& full,
                                         const Rect& startFull, const Rect& snap);
  // Where the dragged window's mask goes: the snapshot moved with the prediction.
  static Rect maskWindow(const Rect& snap, const Rect& start, const std::optional<Rect>& prediction);

  // 32-bit pixels (B, G, R, X in memory); rectangles are clipped to the buffer.
  static void paint(uint8_t* buffer, int64_t width, int64_t height, int64_t bytesPerRow,
                    const std::vector<Rect>& rects, uint32_t rgb);
  static void paintFast(uint8_t* buffer, int64_t width, int64_t height, int64_t bytesPerRow,
                        const std::vector<Rect>& rects, uint32_t rgb);
  static std::optional<uint32_t> dominantColor(const uint8_t* buffer, int64_t width,
                                               int64_t height, int64_t bytesPerRow,
                                               const std::vector<Rect>& excluding);

 private:
  std::vector<Rect> rects_;
  std::optional<double> clearSince_;
  std::optional<int64_t> clearSeq_;
};

namespace CoherenceDragStart {

inline constexpr double prefetchMaxAge = 0.5;

bool prefetchUsable(std::optional<int64_t> prefetchID, std::optional<double> takenAt,
                    int64_t dragID, double now, double maxAge);

class Timeline {
 public:
  enum class Event { move, underlay, ack, commit };
  static std::string name(Event e);

  Timeline(int64_t id, double down) : id(id), down(down) {}

  int64_t id;
  double down;
  std::map<Event, double> times;
  bool reported = false;

  bool mark(Event e, double at);
  std::optional<double> ms(Event e) const;
  std::optional<std::string> report();
};

}  // namespace CoherenceDragStart

}  // namespace davoz
