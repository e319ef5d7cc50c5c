#include "vmm/seamless/CoherenceOptions.h"

#include <charconv>

#include "vmm/seamless/CoherenceText.h"

namespace davoz {

namespace {

bool readBool(const std::map<std::string, std::string>& env, const char* key, bool fallback) {
  auto it = env.find(key);
  if (it == env.end()) return fallback;
  std::string v = CoherenceText::lowercased(CoherenceText::trimmedWhitespace(it->second));
  for (const char* yes : {"1", "true", "yes", "on", "evet"})
    if (v == yes) return true;
  for (const char* no : {"0", "false", "no", "off", "hayir", "hay\xC4\xB1r"})
    if (v == no) return false;
  return fallback;
}

int64_t readCount(const std::map<std::string, std::string>& env) {
  auto it = env.find(CoherenceOptions::Key::maxStartFailures);
  if (it == env.end() || it->second.empty()) return 3;
  const std::string& s = it->second;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') {
    ++b;
    if (b != e && *b == '-') return 3;
  }
  if (b == e) return 3;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return 3;
  return v >= 1 && v <= 50 ? v : 3;
}

}  // namespace

CoherenceOptions::CoherenceOptions(const std::map<std::string, std::string>& env) {
  showTaskbar = readBool(env, Key::showTaskbar, showTaskbar);
  trayInMenuBar = readBool(env, Key::trayInMenuBar, trayInMenuBar);
  autoFullscreen = readBool(env, Key::autoFullscreen, autoFullscreen);
  windowShadow = readBool(env, Key::windowShadow, windowShadow);
  windowBorder = readBool(env, Key::windowBorder, windowBorder);
  animation = readBool(env, Key::animation, animation);
  dockAppIcons = readBool(env, Key::dockAppIcons, dockAppIcons);
  groupDockWindows = readBool(env, Key::groupDockWindows, groupDockWindows);
  bounceOnFlash = readBool(env, Key::bounceOnFlash, bounceOnFlash);
  reserveMacBars = readBool(env, Key::reserveMacBars, reserveMacBars);
  maxStartFailures = readCount(env);
}

namespace CoherenceTransition {
double duration(bool enabled, bool reduceMotion) {
  return enabled && !reduceMotion ? defaultDuration : 0;
}
}  // namespace CoherenceTransition

}  // namespace davoz
