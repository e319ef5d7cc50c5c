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

// The FIFO's toggle names and the switches they set: the one place a switch is named by text.
const std::pair<const char*, CoherenceSwitch> kToggles[] = {
    {"vdgate", CoherenceSwitch::vdGate},           {"drawnocc", CoherenceSwitch::drawnOccluders},
    {"dragmask", CoherenceSwitch::dragMask},       {"predict", CoherenceSwitch::dragPredict},
    {"speculate", CoherenceSwitch::dragSpeculate}, {"bgspec", CoherenceSwitch::bgSpeculate},
    {"hidguard", CoherenceSwitch::hiddenGuard},    {"dwmcap", CoherenceSwitch::dwmCaption},
    {"paced", CoherenceSwitch::dragPaced},         {"underlay", CoherenceSwitch::dragUnderlay},
    {"upperlay", CoherenceSwitch::upperUnderlay},  {"ulearly", CoherenceSwitch::underlayEarly},
    {"ulrefresh", CoherenceSwitch::underlayRefresh}, {"taintfast", CoherenceSwitch::taintFast},
    {"taintclip", CoherenceSwitch::taintClip},     {"snapfast", CoherenceSwitch::snapFast},
    {"fggate", CoherenceSwitch::fgGate},           {"fgpt", CoherenceSwitch::fgPoint},
};

}  // namespace

// strtod in the C locale, the whole text, no leading blank.
std::optional<double> CoherenceSwitches::parseNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c);
  freelocale(c);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> CoherenceSwitches::command(const std::vector<std::string>& sub) {
  if (sub.size() < 2) return std::nullopt;
  auto n = parseNumber(sub[1]);
  if (!n) return std::nullopt;
  const std::string& w = sub[0];
  if (w == "framesync") {
    set(CoherenceSwitch::frameSync, *n != 0);
    set(CoherenceSwitch::frameSyncEdge, *n != 2);
    return "[coh-test] framesync=" + boolText(on(CoherenceSwitch::frameSync)) +
           " edge=" + boolText(on(CoherenceSwitch::frameSyncEdge));
  }
  if (w == "downhold") {
    set(CoherenceSwitch::downHoldMs, *n);
    // Validated to 0...1000 by the pipe; the line shows whole milliseconds, toward zero.
    return "[coh-test] downhold=" + std::to_string(int64_t(std::trunc(*n))) + "ms";
  }
  if (w == "trace") {
    listReport = *n == 1;
    set(CoherenceSwitch::trace, *n >= 2 ? 1 : initial_[size_t(CoherenceSwitch::trace)]);
    return "[coh-test] trace=" + boolText(trace()) + " report=" + boolText(listReport);
  }
  for (const auto& [toggle, which] : kToggles) {
    if (w == toggle) {
      set(which, *n != 0 ? 1 : 0);
      return "[coh-test] " + w + "=" + boolText(*n != 0);
    }
  }
  return std::nullopt;
}

double coherenceUptime() { return double(runloop::Loop::current()->now()) / 1e9; }

void CoherenceSwitches::traceLine(const std::string& message) {
  if (!trace()) return;
  base::logInfo(base::LogTag::coherenceTrace, base::format("t=%.1f ", coherenceUptime() * 1000) + message);
}

}  // namespace pivla
