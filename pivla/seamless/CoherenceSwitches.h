#pragma once
// The seamless-mode switches, each named by CoherenceSwitch, starting as the runner's settings
// read them (WindowSettings::Seamless::switches; none: every default) and
// changed afterwards only by the control FIFO's "coh" sub-commands, which this file also carries
// out (toggles, "framesync", "downhold", "trace"). The controller owns the run's switches.
//
// Main thread only.
#include <optional>
#include <string>
#include <vector>

#include "pivla/settings/WindowSettings.h"

namespace pivla {

class CoherenceSwitches {
 public:
  // Switches starting at `initial`.
  explicit CoherenceSwitches(const CoherenceSwitchValues& initial = WindowSettings::Seamless().switches)
      : initial_(initial), values_(initial) {}

  bool on(CoherenceSwitch s) const { return values_[size_t(s)] != 0; }
  double number(CoherenceSwitch s) const { return values_[size_t(s)]; }
  void set(CoherenceSwitch s, double value) { values_[size_t(s)] = value; }

  // The per-list test report of the "trace" command (level 1).
  bool listReport = false;

  // Runs a "coh" switch sub-command; the confirmation line, or nothing when the sub-command is
  // not one of the switches'.
  std::optional<std::string> command(const std::vector<std::string>& sub);
  // A sub-command's number: the whole text in the C locale, whatever the process's locale.
  static std::optional<double> parseNumber(const std::string& text);

  // Convenience names for the switches read on hot paths.
  bool trace() const { return on(CoherenceSwitch::trace); }
  // "[coh-trace] t=<uptime in ms, one decimal> <message>" on standard error while tracing is on.
  void traceLine(const std::string& message);

 private:
  CoherenceSwitchValues initial_;
  CoherenceSwitchValues values_;
};

// The system uptime in seconds (the main loop's clock).
double coherenceUptime();

}  // namespace pivla
