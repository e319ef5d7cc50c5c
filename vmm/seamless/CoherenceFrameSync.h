#pragma once
// Frame synchronisation of moved seamless windows: a Mac window stays at the rectangle the guest
// is known to have drawn until the frames in the dirty-rectangle log cover its new rectangle
// (and, on the edges that move outward, the window's shadow band), or until a time-out.
//
// Owned by the seamless-mode controller and called on its thread only; the log is the one
// object shared with the presenter and is read through its own lock.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "vmm/display/vdisplay/VDisplayDirtyLog.h"

namespace davoz {

class CoherenceFrameSync {
 public:
  using Rect = VDisplayPCI::Rect;
  // Per side: left, top, right, bottom.
  using Sides = std::array<int64_t, 4>;

  // The learned shadow widths of one window.
  struct Margins {
    std::array<std::vector<int64_t>, 4> samples;
    int64_t lowRun = 0;
    bool none = false;
    bool operator==(const Margins&) const = default;
  };

  struct Commit {
    double wait = 0;
    bool timedOut = false;
    int64_t seq = 0;
    std::optional<double> frameTime;
    bool partial = false;
    bool operator==(const Commit&) const = default;
  };

  struct Resolution {
    Rect shown;
    bool pending = false;
    std::optional<Commit> committed;
    bool operator==(const Resolution&) const = default;
  };

  struct Limits {
    Sides lower{};
    Sides upper{};
    std::optional<Sides> expected;
  };

  static constexpr size_t maxPendings = 32;
  static constexpr Sides defaultMargins{32, 27, 32, 32};
  static constexpr int64_t bandLimit = 128;

  CoherenceFrameSync(std::shared_ptr<VDisplayDirtyLog> log, double timeout);

  const std::shared_ptr<VDisplayDirtyLog>& log() const { return log_; }

  double timeout;
  bool enabled = true;
  double preListWindow = 0.05;
  double preListGrace = 0.04;
  double minCoverage = 0.98;
  bool leadingEdge = true;
  double edgeGrace = 0.1;
  std::optional<Rect> bounds;

  std::optional<double> guestScale() const { return guestScale_; }
  // A different value (also to or from none) forgets every window's learned margins.
  void setGuestScale(std::optional<double> scale);

  Resolution resolve(int64_t id, Rect target, double now, const std::vector<Rect>& hidden);
  std::optional<double> nextCheck(double now) const;
  // Engine interface with no caller in the runner, which schedules by nextCheck.
  std::optional<double> oldestPending() const;
  bool hasPending() const;
  void forget(int64_t id);
  void forget(const std::set<int64_t>& except);
  void reset();

  // The learned margins of a window, empty when it has no state.
  Margins margins(int64_t id) const;

  // A minus B: each cutter of positive size splits every remaining piece into the band above,
  // the band below, the part left and the part right of the overlap, in that order.
  static std::vector<Rect> subtract(std::vector<Rect> a, const std::vector<Rect>& b);
  // Whether `a` overlaps a rectangle of positive size in `b`.
  static bool touches(const Rect& a, const std::vector<Rect>& b);
  static std::vector<Rect> taskbarBands(const std::vector<Rect>& screens);
  static std::vector<Rect> taskbarHidden(const std::optional<std::vector<Rect>>& real,
                                         const std::vector<Rect>& screens);

  // Shadow margins and the leading-edge test.
  static Limits marginLimits(std::optional<double> scale);
  static std::optional<Sides> estimatedMargins(const Margins& margins, std::optional<double> scale);
  static Sides requiredReach(const Rect& target, const Rect& previous, const Sides& margins,
                             const std::optional<Rect>& bounds, const std::vector<Rect>& hidden);
  static std::optional<Sides> measuredReach(const Rect& target, const std::vector<Rect>& rects);
  static Margins learnMargins(const Margins& margins, const Rect& target, const Rect& previous,
                              const Sides& reach, bool reachMet, const std::optional<Rect>& bounds,
                              const std::vector<Rect>& hidden, std::optional<double> scale);

 private:
  struct Pending {
    Rect target;
    double since = 0;
    std::vector<Rect> uncovered;
    std::vector<Rect> uncoveredPre;
    double notBefore = 0;
    int64_t slack = 0;
    std::vector<Rect> exposed;
    double edgeGrace = 0;
    Sides need{};
    Sides reach{};
    bool seen = false;
    std::optional<Rect> prev;
  };
  struct State {
    Rect shown;
    int64_t sinceSeq = 0;
    std::vector<Pending> pendings;
    int64_t scannedSeq = 0;
    double shownSince = 0;
    Margins margins;
  };

  bool settleTest(const Pending& p, const std::vector<Rect>& list, double now) const;
  bool settled(const Pending& p, double now) const;
  static void credit(Pending& p, const VDisplayDirtyLog::Frame& frame);

  std::shared_ptr<VDisplayDirtyLog> log_;
  std::optional<double> guestScale_;
  std::map<int64_t, State> states_;
};

}  // namespace davoz
