#pragma once
// Game mode's relative mouse and its overlay meter. The accumulator turns the Mac's fractional
// mouse deltas into the USB relative mouse's integer steps (at most 127 per axis per report),
// carrying the fractional rest between events; the meter counts frames in a sliding window and
// keeps input-latency samples. Values used on the runner's main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace davoz {

class RelativeMouseAccumulator {
 public:
  struct Step {
    int32_t dx = 0;
    int32_t dy = 0;
    bool operator==(const Step&) const = default;
  };
  static constexpr int32_t maxPerReport = 127;
  static constexpr int32_t maxReports = 16;

  explicit RelativeMouseAccumulator(double sensitivity) : sensitivity(sensitivity) {}

  double sensitivity;
  double fx() const { return fx_; }
  double fy() const { return fy_; }

  // The report-sized steps for one event's delta; motion beyond 16 reports is dropped.
  std::vector<Step> add(double dx, double dy);
  void reset() { fx_ = fy_ = 0; }

  bool operator==(const RelativeMouseAccumulator&) const = default;

 private:
  double fx_ = 0;
  double fy_ = 0;
};

class FrameRateMeter {
 public:
  static constexpr size_t maxLatencySamples = 120;

  explicit FrameRateMeter(double window) : window_(window) {}

  double window() const { return window_; }
  // Times are seconds, ascending.
  void frame(double at);
  double fps(double now) const;
  void latency(double ms);
  std::optional<double> latencyAverage() const;
  std::optional<double> latencyP95() const;
  std::string text(double now) const;

  const std::vector<double>& frames() const { return frames_; }

 private:
  double window_;
  std::vector<double> frames_;
  std::vector<double> latencies_;
};

}  // namespace davoz
