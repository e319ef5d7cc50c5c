/*
 * Turns fractional mouse motion into whole report steps, and gathers the frame times and latency
 * samples behind the overlay text. Motion is scaled, added to the rest of the last event,
 * truncated and split into steps. The meter trims its samples as they arrive and computes its
 * figures when asked.
 */
#include "vmm/input/RelativeMouse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace davoz {

std::vector<RelativeMouseAccumulator::Step> RelativeMouseAccumulator::add(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return {};
  constexpr double limit = double(maxPerReport) * maxReports;
  // At sensitivity 0.5, two deltas of 3 give 1.5 (step 1, rest 0.5), then 0.5 + 1.5 = 2 (step 2,
  // rest 0).
  double ax = fx_ + sensitivity * dx;
  double ay = fy_ + sensitivity * dy;
  // A non-finite product (an enormous sensitivity) is clamped like any other large motion.
  double tx = std::isnan(ax) ? 0 : std::clamp(std::trunc(ax), -limit, limit);
  double ty = std::isnan(ay) ? 0 : std::clamp(std::trunc(ay), -limit, limit);
  fx_ = ax - tx;
  fy_ = ay - ty;
  // A rest of 1 or more means the clamp cut the motion: drop it rather than carry it.
  if (!(std::fabs(fx_) < 1)) fx_ = 0;
  // The negated test also clears a NaN rest, which would otherwise spoil every later sum.
  if (!(std::fabs(fy_) < 1)) fy_ = 0;
  auto ix = static_cast<int32_t>(tx), iy = static_cast<int32_t>(ty);
  std::vector<Step> steps;
  // The axes are cut independently: (300, -130) becomes (127, -127), (127, -3), (46, 0).
  while (ix != 0 || iy != 0) {
    int32_t px = std::clamp(ix, -maxPerReport, maxPerReport);
    int32_t py = std::clamp(iy, -maxPerReport, maxPerReport);
    steps.push_back({px, py});
    ix -= px;
    iy -= py;
  }
  return steps;
}

void FrameRateMeter::frame(double at) {
  frames_.push_back(at);
  // Stops at the first recent frame, so it relies on ascending times.
  auto firstKept = std::find_if(frames_.begin(), frames_.end(),
                                [&](double t) { return t > at - window_; });
  frames_.erase(frames_.begin(), firstKept);
}

double FrameRateMeter::fps(double now) const {
  // Counts again from `now` because old frames are dropped only when a new one arrives; the rate
  // thus falls to 0 after frames stop.
  auto n = std::count_if(frames_.begin(), frames_.end(),
                         [&](double t) { return t > now - window_; });
  return static_cast<double>(n) / window_;
}

void FrameRateMeter::latency(double ms) {
  if (!std::isfinite(ms) || ms < 0) return;
  latencies_.push_back(ms);
  if (latencies_.size() > maxLatencySamples)
    latencies_.erase(latencies_.begin(), latencies_.end() - maxLatencySamples);
}

std::optional<double> FrameRateMeter::latencyAverage() const {
  if (latencies_.empty()) return std::nullopt;
  return std::accumulate(latencies_.begin(), latencies_.end(), 0.0) /
         static_cast<double>(latencies_.size());
}

std::optional<double> FrameRateMeter::latencyP95() const {
  if (latencies_.empty()) return std::nullopt;
  std::vector<double> sorted = latencies_;
  std::sort(sorted.begin(), sorted.end());
  size_t count = sorted.size();
  // Nearest rank, counted from 1: 10 samples give ceil(9.5) = 10, hence index 9, the largest.
  auto rank = static_cast<size_t>(std::ceil(static_cast<double>(count) * 0.95));
  size_t index = std::min(rank - 1, count - 1);
  return sorted[index];
}

std::string FrameRateMeter::text(double now) const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.0f FPS", fps(now));
  std::string out = buf;
  if (auto avg = latencyAverage()) {
    std::snprintf(buf, sizeof buf, " · giriş %.1f ms (p95 %.1f)", *avg, *latencyP95());
    out += buf;
  }
  return out;
}

}  // namespace davoz
