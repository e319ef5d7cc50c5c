#pragma once
// Lets the Mac window of a guest window dragged by its title bar follow the mouse at once: it
// predicts the guest window's rectangle from the mouse, decides when the guest has confirmed the
// drag, when the guest's window went its own way and when the drag is over, and reports how
// each drag ended. No clock of its own: the owner passes `now` and calls tick at nextDeadline.
#include <cstdint>
#include <optional>
#include <vector>

#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace davoz {

class CoherenceDragPredictor {
 public:
  using Rect = VDisplayPCI::Rect;
  struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };
  enum class Phase { idle, armed, dragging, settling };
  enum class Release { matched, snapped, timeout, aborted, cancelled, rejected };

  int64_t engageTolerance = 6;
  int64_t nearTolerance = 3;
  double historyWindow = 0.4;
  double mismatchLimit = 0.25;
  double snapGrace = 0.25;
  double settleTimeout = 1.0;
  int64_t minFrames = 2;
  double speculateDistance = 6.0;
  double speculateTimeout = 0.09;
  double speculateTimeoutBackground = 0.4;
  int64_t speculateMismatchLimit = 2;

  Phase phase() const { return phase_; }
  std::optional<int64_t> id() const { return id_; }
  const Rect& start() const { return start_; }
  const Point& down() const { return down_; }
  const Point& mouse() const { return mouse_; }
  std::optional<Release> lastRelease() const { return lastRelease_; }
  std::optional<double> engagedAt() const { return engagedAt_; }
  std::optional<double> upAt() const { return upAt_; }
  bool speculative() const { return speculative_; }
  std::optional<double> speculatedAt() const { return speculatedAt_; }
  bool background() const { return background_; }

  bool active() const { return phase_ == Phase::dragging || phase_ == Phase::settling; }
  std::optional<Rect> prediction() const;
  double activeSpeculateTimeout() const;

  void mouseDown(int64_t id, Point at, const Rect& rect, double now, bool speculate, bool background);
  std::optional<Rect> mouseDragged(Point to, double now);
  void mouseUp(Point at, double now);
  bool guest(int64_t id, const Rect& rect, bool drawn, double now);
  bool frame(double now);
  bool tick(double now);
  std::optional<double> nextDeadline() const;
  void cancel();
  std::optional<Release> takeRelease();

  Rect predicted(Point p) const;
  static bool near(const Rect& a, const Rect& b, int64_t tolerance);

 private:
  struct Sample {
    double t;
    Point p;
  };

  bool follows(const Rect& rect, double now) const;
  bool sameSize(const Rect& rect) const;
  bool unmoved(const Rect& rect) const;
  void trim(double now);
  void toIdle(Release release);
  void reject();
  bool countMismatch();

  Phase phase_ = Phase::idle;
  std::optional<int64_t> id_;
  Rect start_;
  Point down_;
  Point mouse_;
  std::optional<Release> lastRelease_;
  std::optional<double> engagedAt_;
  std::optional<double> upAt_;
  bool speculative_ = false;
  std::optional<double> speculatedAt_;
  bool background_ = false;
  bool mayspeculate_ = false;
  std::vector<Sample> history_;
  std::optional<double> mismatchSince_;
  int64_t specMismatches_ = 0;
  std::optional<Rect> final_;
  std::optional<Rect> lastGuest_;
  bool lastGuestDrawn_ = false;
  int64_t framesSinceGuest_ = 0;
};

}  // namespace davoz
