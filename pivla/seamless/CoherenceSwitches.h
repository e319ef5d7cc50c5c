#pragma once
// The seamless-mode switches: values named after their HV_COHERENCE_ variables, read on first use
// from the environment the coherence controller is made with (none: every default) and changed
// afterwards only by the control FIFO's "coh" sub-commands, which this file also carries out
// (toggles, "framesync", "downhold", "trace"). The controller owns the run's switches.
//
// Main thread only.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pivla {

class CoherenceSwitches {
 public:
  enum class Rule { onByDefault, offByDefault, number };
  struct Spec {
    const char* variable;
    Rule rule;
    double fallback;           // the default of a number switch
    const char* toggle;        // the FIFO toggle name, or null
  };
  static const std::vector<Spec>& specs();

  // Switches over a given environment.
  explicit CoherenceSwitches(std::map<std::string, std::string> env = {}) : env_(std::move(env)) {}

  bool on(const std::string& variable);
  double number(const std::string& variable);
  void set(const std::string& variable, double value);

  // The per-list test report of the "trace" command (level 1).
  bool listReport = false;

  // Runs a "coh" switch sub-command; the confirmation line, or nothing when the sub-command is
  // not one of the switches'.
  std::optional<std::string> command(const std::vector<std::string>& sub);

  // Convenience names for the switches read on hot paths.
  bool trace() { return on("HV_COHERENCE_TRACE"); }
  // "[coh-trace] t=<uptime in ms, one decimal> <message>" on standard error while tracing is on.
  void traceLine(const std::string& message);

 private:
  const Spec* find(const std::string& variable) const;
  double read(const Spec& spec) const;
  double& value(const Spec& spec);
  std::map<std::string, std::string> env_;
  std::map<std::string, double> values_;
};

// The system uptime in seconds (the main loop's clock).
double coherenceUptime();

}  // namespace pivla
