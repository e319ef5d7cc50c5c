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

// strtod in the C locale, the whole text, no leading blank.
std::optional<double> parseNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c);
  freelocale(c);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}


}  // namespace

const std::vector<CoherenceSwitches::Spec>& CoherenceSwitches::specs() {
  using R = Rule;
  static const std::vector<Spec> table = {
      {"HV_COHERENCE_FRAMESYNC", R::onByDefault, 0, nullptr},
      {"HV_COHERENCE_FRAMESYNC_EDGE", R::onByDefault, 0, nullptr},
      {"HV_COHERENCE_FRAMESYNC_TIMEOUT", R::number, 1.5, nullptr},
      {"HV_COHERENCE_VD_GATE", R::onByDefault, 0, "vdgate"},
      {"HV_COHERENCE_REVEAL_COMMIT", R::onByDefault, 0, nullptr},
      {"HV_COHERENCE_RESTACK_COMMIT", R::onByDefault, 0, nullptr},
      {"HV_COHERENCE_DRAWN_OCCLUDERS", R::onByDefault, 0, "drawnocc"},
      {"HV_COHERENCE_DRAG_MASK", R::onByDefault, 0, "dragmask"},
      {"HV_COHERENCE_TASKBAR_GUESS", R::offByDefault, 0, nullptr},
      {"HV_COHERENCE_POPUP_CARDS", R::onByDefault, 0, nullptr},
      {"HV_COHERENCE_APPEARANCE", R::onByDefault, 0, nullptr},
      {"HV_COHERENCE_TRACE", R::offByDefault, 0, nullptr},
      {"HV_COHERENCE_DRAG_PREDICT", R::onByDefault, 0, "predict"},
      {"HV_COHERENCE_DRAG_SPECULATE", R::onByDefault, 0, "speculate"},
      {"HV_COHERENCE_BG_SPECULATE", R::onByDefault, 0, "bgspec"},
      {"HV_COHERENCE_HIDDEN_GUARD", R::onByDefault, 0, "hidguard"},
      {"HV_COHERENCE_DWM_CAPTION", R::onByDefault, 0, "dwmcap"},
      {"HV_COHERENCE_DRAG_PACED", R::offByDefault, 0, "paced"},
      {"HV_COHERENCE_DRAG_UNDERLAY", R::onByDefault, 0, "underlay"},
      {"HV_COHERENCE_UPPER_UNDERLAY", R::onByDefault, 0, "upperlay"},
      {"HV_COHERENCE_UNDERLAY_EARLY", R::offByDefault, 0, "ulearly"},
      {"HV_COHERENCE_UNDERLAY_REFRESH", R::onByDefault, 0, "ulrefresh"},
      {"HV_COHERENCE_TAINT_FAST", R::onByDefault, 0, "taintfast"},
      {"HV_COHERENCE_TAINT_CLIP", R::onByDefault, 0, "taintclip"},
      {"HV_COHERENCE_SNAP_FAST", R::onByDefault, 0, "snapfast"},
      {"HV_COHERENCE_FG_GATE", R::onByDefault, 0, "fggate"},
      {"HV_COHERENCE_FG_GATE_CAP_MS", R::number, 300, nullptr},
      {"HV_COHERENCE_DOWN_HOLD_MS", R::number, 0, nullptr},
      {"HV_COHERENCE_FG_POINT", R::offByDefault, 0, "fgpt"},
  };
  return table;
}

const CoherenceSwitches::Spec* CoherenceSwitches::find(const std::string& variable) const {
  for (auto& s : specs())
    if (variable == s.variable) return &s;
  return nullptr;
}

double CoherenceSwitches::read(const Spec& spec) const {
  auto it = env_.find(spec.variable);
  switch (spec.rule) {
    case Rule::onByDefault:
      return (it != env_.end() && it->second == "0") ? 0 : 1;
    case Rule::offByDefault:
      return (it != env_.end() && it->second == "1") ? 1 : 0;
    case Rule::number:
      if (it == env_.end()) return spec.fallback;
      return parseNumber(it->second).value_or(spec.fallback);
  }
  return 0;
}

double& CoherenceSwitches::value(const Spec& spec) {
  auto it = values_.find(spec.variable);
  if (it == values_.end()) it = values_.emplace(spec.variable, read(spec)).first;
  return it->second;
}

bool CoherenceSwitches::on(const std::string& variable) {
  const Spec* s = find(variable);
  return s && value(*s) != 0;
}

double CoherenceSwitches::number(const std::string& variable) {
  const Spec* s = find(variable);
  return s ? value(*s) : 0;
}

void CoherenceSwitches::set(const std::string& variable, double v) {
  if (const Spec* s = find(variable)) value(*s) = v;
}

std::optional<std::string> CoherenceSwitches::command(const std::vector<std::string>& sub) {
  if (sub.size() < 2) return std::nullopt;
  auto n = parseNumber(sub[1]);
  if (!n) return std::nullopt;
  const std::string& w = sub[0];
  if (w == "framesync") {
    set("HV_COHERENCE_FRAMESYNC", *n != 0);
    set("HV_COHERENCE_FRAMESYNC_EDGE", *n != 2);
    return "[coh-test] framesync=" + boolText(on("HV_COHERENCE_FRAMESYNC")) +
           " edge=" + boolText(on("HV_COHERENCE_FRAMESYNC_EDGE"));
  }
  if (w == "downhold") {
    set("HV_COHERENCE_DOWN_HOLD_MS", *n);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", *n);
    return "[coh-test] downhold=" + std::string(buf) + "ms";
  }
  if (w == "trace") {
    listReport = *n == 1;
    const Spec* s = find("HV_COHERENCE_TRACE");
    value(*s) = *n >= 2 ? 1 : read(*s);
    return "[coh-test] trace=" + boolText(on("HV_COHERENCE_TRACE")) + " report=" + boolText(listReport);
  }
  for (auto& s : specs()) {
    if (s.toggle && w == s.toggle) {
      value(s) = *n != 0 ? 1 : 0;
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
