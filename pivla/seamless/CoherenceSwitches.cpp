/*
 * Holds the run's switch values and changes them on "coh" sub-commands, each of which answers with
 * a confirmation line. command parses the number first, then tries the three special words, then
 * the toggle table. Reads and writes go through find, so a name without a stored value reads as
 * off or 0 and is not added by a write. traceLine depends on the same values and prints only while
 * tracing is on.
 */
#include "pivla/seamless/CoherenceSwitches.h"

#include "base/Log.h"
#include "pivla/seamless/CoherenceText.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/runloop/Loop.h"

namespace pivla {

namespace {

// The FIFO's toggle names and the switches they set.
const std::pair<const char*, const char*> kToggles[] = {
    {"vdgate", "HV_COHERENCE_VD_GATE"},       {"drawnocc", "HV_COHERENCE_DRAWN_OCCLUDERS"},
    {"dragmask", "HV_COHERENCE_DRAG_MASK"},   {"predict", "HV_COHERENCE_DRAG_PREDICT"},
    {"speculate", "HV_COHERENCE_DRAG_SPECULATE"}, {"bgspec", "HV_COHERENCE_BG_SPECULATE"},
    {"hidguard", "HV_COHERENCE_HIDDEN_GUARD"}, {"dwmcap", "HV_COHERENCE_DWM_CAPTION"},
    {"paced", "HV_COHERENCE_DRAG_PACED"},     {"underlay", "HV_COHERENCE_DRAG_UNDERLAY"},
    {"upperlay", "HV_COHERENCE_UPPER_UNDERLAY"}, {"ulearly", "HV_COHERENCE_UNDERLAY_EARLY"},
    {"ulrefresh", "HV_COHERENCE_UNDERLAY_REFRESH"}, {"taintfast", "HV_COHERENCE_TAINT_FAST"},
    {"taintclip", "HV_COHERENCE_TAINT_CLIP"}, {"snapfast", "HV_COHERENCE_SNAP_FAST"},
    {"fggate", "HV_COHERENCE_FG_GATE"},       {"fgpt", "HV_COHERENCE_FG_POINT"},
};

}  // namespace

// strtod in the C locale, the whole text, no leading blank.
std::optional<double> CoherenceSwitches::parseNumber(const std::string& text) {
  // strtod skips leading blanks by itself, so they are refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c);
  freelocale(c);
  // Parsing must have consumed the whole text: "12ms" stops after "12" and is refused. "inf" and
  // "nan" do parse, so callers that convert to an integer need their own check.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

double* CoherenceSwitches::find(const std::string& variable) {
  auto it = values_.find(variable);
  return it == values_.end() ? nullptr : &it->second;
}

bool CoherenceSwitches::on(const std::string& variable) {
  const double* v = find(variable);
  return v && *v != 0;
}

double CoherenceSwitches::number(const std::string& variable) {
  const double* v = find(variable);
  return v ? *v : 0;
}

void CoherenceSwitches::set(const std::string& variable, double v) {
  if (double* value = find(variable)) *value = v;
}

// Nothing is changed unless the word is known and its number parses; both failures return nothing,
// and words after the second are ignored.
std::optional<std::string> CoherenceSwitches::command(const std::vector<std::string>& sub) {
  if (sub.size() < 2) return std::nullopt;
  auto n = parseNumber(sub[1]);
  if (!n) return std::nullopt;
  const std::string& w = sub[0];
  // Three levels in one number: 0 gives framesync off and edge on, 1 gives both on, 2 gives
  // framesync on and edge off.
  if (w == "framesync") {
    set("HV_COHERENCE_FRAMESYNC", *n != 0);
    set("HV_COHERENCE_FRAMESYNC_EDGE", *n != 2);
    return "[coh-test] framesync=" + boolText(on("HV_COHERENCE_FRAMESYNC")) +
           " edge=" + boolText(on("HV_COHERENCE_FRAMESYNC_EDGE"));
  }
  if (w == "downhold") {
    set("HV_COHERENCE_DOWN_HOLD_MS", *n);
    // Validated to 0...1000 by the pipe; the line shows whole milliseconds, toward zero.
    return "[coh-test] downhold=" + std::to_string(int64_t(std::trunc(*n))) + "ms";
  }
  if (w == "trace") {
    // Level 1 turns on the report alone and level 2 or more tracing alone. Below 2, tracing
    // returns to its starting value and not to off, so a run started with tracing keeps it after
    // "trace 0".
    listReport = *n == 1;
    const auto initial = initial_.find("HV_COHERENCE_TRACE");
    set("HV_COHERENCE_TRACE", *n >= 2 ? 1 : initial == initial_.end() ? 0 : initial->second);
    return "[coh-test] trace=" + boolText(on("HV_COHERENCE_TRACE")) + " report=" + boolText(listReport);
  }
  // A toggle stores just 0 or 1, whatever nonzero number was typed.
  for (const auto& [toggle, variable] : kToggles) {
    if (w == toggle) {
      set(variable, *n != 0 ? 1 : 0);
      return "[coh-test] " + w + "=" + boolText(*n != 0);
    }
  }
  return std::nullopt;
}

// The loop's clock counts nanoseconds.
double coherenceUptime() { return double(runloop::Loop::current()->now()) / 1e9; }

void CoherenceSwitches::traceLine(const std::string& message) {
  // Leaves before any formatting, though the caller has already built the message.
  if (!trace()) return;
  base::logInfo(base::LogTag::coherenceTrace, base::format("t=%.1f ", coherenceUptime() * 1000) + message);
}

}  // namespace pivla
