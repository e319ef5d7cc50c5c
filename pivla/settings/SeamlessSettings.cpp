/*
 * Fills a davoz::CoherenceOptions from the environment. Each switch is read with the option's own
 * initial value as its fallback, so the defaults live in CoherenceOptions alone. The start failure
 * limit has its own strict parser with a fixed fallback of 3.
 */
#include "pivla/settings/SeamlessSettings.h"

#include <charconv>

#include "vmm/seamless/CoherenceText.h"

namespace pivla::settings {

namespace {

bool readBool(const base::Environment& env, const char* key, bool fallback) {
  auto it = env.find(key);
  if (it == env.end()) return fallback;
  // Normalised before comparing, so " Yes " matches yes.
  std::string v = davoz::CoherenceText::lowercased(davoz::CoherenceText::trimmedWhitespace(it->second));
  for (const char* yes : {"1", "true", "yes", "on", "evet"})
    if (v == yes) return true;
  // The Turkish word is accepted both in plain ASCII and with its dotless i in UTF-8, which is
  // compared byte for byte.
  for (const char* no : {"0", "false", "no", "off", "hayir", "hay\xC4\xB1r"})
    if (v == no) return false;
  return fallback;
}

// Unlike the switches, the text is not trimmed: " 5" gives 3.
int64_t readCount(const base::Environment& env) {
  auto it = env.find(davoz::CoherenceOptions::Key::maxStartFailures);
  if (it == env.end() || it->second.empty()) return 3;
  const std::string& s = it->second;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars does not accept a leading plus, so it is skipped here; a minus after it is refused.
  if (*b == '+') {
    ++b;
    if (b != e && *b == '-') return 3;
  }
  if (b == e) return 3;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return 3;
  // Out-of-range counts are not clamped: 50 stays 50, but 51 and 0 both give 3.
  return v >= 1 && v <= 50 ? v : 3;
}

}  // namespace

davoz::CoherenceOptions readCoherenceOptions(const base::Environment& env) {
  using Key = davoz::CoherenceOptions::Key;
  davoz::CoherenceOptions o;
  o.showTaskbar = readBool(env, Key::showTaskbar, o.showTaskbar);
  o.trayInMenuBar = readBool(env, Key::trayInMenuBar, o.trayInMenuBar);
  o.autoFullscreen = readBool(env, Key::autoFullscreen, o.autoFullscreen);
  o.windowShadow = readBool(env, Key::windowShadow, o.windowShadow);
  o.windowBorder = readBool(env, Key::windowBorder, o.windowBorder);
  o.animation = readBool(env, Key::animation, o.animation);
  o.dockAppIcons = readBool(env, Key::dockAppIcons, o.dockAppIcons);
  o.groupDockWindows = readBool(env, Key::groupDockWindows, o.groupDockWindows);
  o.bounceOnFlash = readBool(env, Key::bounceOnFlash, o.bounceOnFlash);
  o.reserveMacBars = readBool(env, Key::reserveMacBars, o.reserveMacBars);
  o.maxStartFailures = readCount(env);
  return o;
}

}  // namespace pivla::settings
