/*
 * Reads three independent groups of runner settings: suspend and resume, the battery saver, and
 * the boot splash. Each reader looks only at the environment it is handed and returns a value, so
 * they can be called in any order. Numbers pass through parseInteger, which gives nullopt for
 * unusable text and leaves the fallback to its caller.
 */
#include "pivla/settings/RunSettings.h"

#include <charconv>

namespace pivla::settings {

namespace {

// Strips the given characters from both ends only; a text made up entirely of them gives an empty
// string.
std::string trim(const std::string& s, const char* chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// A decimal integer with an optional sign and digits only.
std::optional<int64_t> parseInteger(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const char* first = text->data();
  const char* last = first + text->size();
  if (*first == '+') ++first;
  // from_chars takes a '-' of its own; after a '+' only digits may follow.
  if (first == last || (first != text->data() && *first == '-')) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole text has to be consumed and fit: 12x stops early and a number beyond int64_t reports
  // an error, so both give nullopt.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

}  // namespace

davoz::SuspendSettings readSuspendSettings(const base::Environment& env) {
  using davoz::SuspendSettings;
  SuspendSettings s;
  s.bundle = base::envValue(env, "HV_BUNDLE");
  s.disk = base::envValue(env, "HV_DISK");
  s.diskReadOnly = base::envIs(env, "HV_DISK_RO", "1");
  s.gpu = base::envValue(env, "HV_GPU");
  s.display = base::envValue(env, "HV_DISPLAY");
  const std::string* disposable = base::envFind(env, "HV_DISPOSABLE");
  // Any non-empty text counts, so HV_DISPOSABLE=0 also makes the run disposable.
  s.disposable = disposable && !disposable->empty();
  s.keepImage = base::envIs(env, "HV_KEEP_SUSPEND", "1");
  s.resume = base::envValue(env, "HV_RESUME");
  // Only 0 and 1 change the pulse; any other text keeps the default of SuspendSettings.
  if (base::envIs(env, "HV_RESUME_LINK_PULSE", "0")) {
    s.linkPulse = SuspendSettings::LinkPulse::never;
  } else if (base::envIs(env, "HV_RESUME_LINK_PULSE", "1")) {
    s.linkPulse = SuspendSettings::LinkPulse::always;
  }
  s.resumeCheckDelay = SuspendSettings::resumeCheckDelayFromText(base::envValue(env, "HV_RESUME_CHECK_SEC"));
  return s;
}

davoz::BatterySaverPolicy readBatterySaverPolicy(const base::Environment& env) {
  using davoz::BatterySaverPolicy;
  davoz::BatterySaverMode mode = davoz::batterySaverModeFromEnvironment(base::envValue(env, "HV_BATTERY_SAVER"));
  // Missing or malformed text takes the default, but a well-formed number is passed on whatever
  // its size.
  int64_t duty = parseInteger(base::envValue(env, "HV_BATTERY_DUTY")).value_or(BatterySaverPolicy::defaultDutyPercent);
  int64_t fps = parseInteger(base::envValue(env, "HV_BATTERY_FPS")).value_or(BatterySaverPolicy::defaultDisplayFPS);
  std::optional<int64_t> threshold;
  // Blanks go first, then the percent sign: " 20% " becomes 20. In "20 %" the inner blank survives
  // the trimming, so parsing fails and the threshold stays empty, as if unset.
  if (auto t = base::envValue(env, "HV_BATTERY_THRESHOLD"))
    threshold = parseInteger(trim(trim(*t, " \t"), "%"));
  return BatterySaverPolicy(mode, duty, fps, threshold);
}

davoz::BootSplashPolicy::Setting readBootSplashSetting(const base::Environment& env) {
  davoz::BootSplashPolicy::Setting s;
  const std::string* splash = base::envFind(env, "HV_SPLASH");
  const std::string* boot = base::envFind(env, "HV_BOOT_SPLASH");
  // HV_SPLASH is looked at first, so its 1 wins over HV_BOOT_SPLASH=0. With any other text in it,
  // HV_BOOT_SPLASH is still consulted, and that one can only turn the splash off.
  if (splash && *splash == "1") {
    s.forced = true;
  } else if (splash && *splash == "0") {
    s.forced = false;
  } else if (boot && *boot == "0") {
    s.forced = false;
  }
  const std::string* iso = base::envFind(env, "HV_ISO");
  const std::string* disk = base::envFind(env, "HV_DISK");
  // Independent of the choice above: the disk is recorded even when forced is already set.
  if (iso && !iso->empty() && disk && !disk->empty()) s.installDisk = *disk;
  return s;
}

}  // namespace pivla::settings
