#pragma once
// The seamless-mode switches: values named after their HV_COHERENCE_ variables, starting as the
// runner's settings read them (WindowSettings::Seamless::switches; none: every default) and
// changed afterwards only by the control FIFO's "coh" sub-commands, which this file also carries
// out (toggles, "framesync", "downhold", "trace"). The controller owns the run's switches.
//
// Main thread only.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pivla/window/WindowSettings.h"

namespace pivla {

class CoherenceSwitches {
 public:
  // Switches starting at `initial`, every switch by its variable.
  explicit CoherenceSwitches(std::map<std::string, double> initial = WindowSettings::Seamless().switches)
      : initial_(initial), values_(std::move(initial)) {}

  bool on(const std::string& variable);
  double number(const std::string& variable);
  void set(const std::string& variable, double value);

  // The per-list test report of the "trace" command (level 1).
  bool listReport = false;

  // Runs a "coh" switch sub-command; the confirmation line, or nothing when the sub-command is
  // not one of the switches'.
  std::optional<std::string> command(const std::vector<std::string>& sub);
  // A sub-command's number: the whole text in the C locale, whatever the process's locale.
  static std::optional<double> parseNumber(const std::string& text);

  // Convenience names for the switches read on hot paths.
  bool trace() { return on("HV_COHERENCE_TRACE"); }
  // "[coh-trace] t=<uptime in ms, one decimal> <message>" on standard error while tracing is on.
  void traceLine(const std::string& message);

 private:
  // The switch's value now; null for a variable that is not a switch.
  double* find(const std::string& variable);
  std::map<std::string, double> initial_;
  std::map<std::string, double> values_;
};

// The system uptime in seconds (the main loop's clock).
double coherenceUptime();

}  // namespace pivla
