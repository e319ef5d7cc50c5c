/*
 * Turns the runner's environment into one WindowSettings value that the window's parts take
 * instead of reading variables themselves. fromEnvironment starts from the defaults in the struct
 * and goes group by group; small helpers parse texts and numbers, and readers from neighbouring
 * settings headers fill the groups shared with other parts. A text that cannot be used leaves the
 * default or gives the fallback, so no step reports an error. The order matters in one place: the
 * guest hint is read before the boot splash, whose console rule depends on it.
 */
#include "pivla/settings/WindowSettings.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/library/ShareSettings.h"
#include "pivla/settings/BoardSettings.h"
#include "pivla/settings/RunSettings.h"
#include "pivla/settings/SeamlessSettings.h"
#include "pivla/settings/WindowPolicySettings.h"
#include "vmm/display/policies/ViewSettingsKey.h"
#include "vmm/display/vdisplay/ModeChangeHold.h"
#include "vmm/display/vdisplay/PresentationGate.h"
#include "vmm/display/vdisplay/VDisplayStatsSettings.h"

namespace pivla {

namespace {

using base::envFind;
using base::envIs;
using base::envValue;

// A plain decimal number (optional sign, digits, a point, an exponent) and nothing around it,
// read the same whatever the process locale (the toolkit sets the user's, where the decimal
// point may be a comma): no blanks, no hexadecimal, no "inf" or "nan".
std::optional<double> windowPlainDecimal(const base::Environment& env, const char* key) {
  const std::string* text = envFind(env, key);
  // The character filter comes first because from_chars would accept "inf" and "nan" by itself;
  // their letters are not in the list, while "1.5e2" passes and gives 150.
  if (!text || text->empty() || text->find_first_not_of("0123456789+-.eE") != std::string::npos)
    return std::nullopt;
  const char* first = text->c_str();
  const char* last = first + text->size();
  // from_chars takes a minus but no plus, so "+5" needs its sign stepped over to be read as 5.
  if (*first == '+') ++first;
  double v = 0;
  const auto [end, error] = std::from_chars(first, last, v);
  // All three tests are needed: the error covers texts such as "e5" or the out-of-range "1e999",
  // and the end pointer covers leftovers, as in "1-2", where parsing stops after the 1.
  if (error != std::errc() || end != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Folds unset and empty into one "absent" result, for paths and names where an empty text has no
// meaning.
std::optional<std::string> windowTextNotEmpty(const base::Environment& env, const char* key) {
  const std::string* v = envFind(env, key);
  return v && !v->empty() ? std::optional<std::string>(*v) : std::nullopt;
}

bool windowTextSet(const base::Environment& env, const char* key) {
  const std::string* v = envFind(env, key);
  return v && !v->empty();
}

// A whole decimal number with an optional sign and at most 18 digits, nothing around it.
std::optional<int64_t> windowWholeNumber(const base::Environment& env, const char* key) {
  const std::string* text = envFind(env, key);
  if (!text || text->empty()) return std::nullopt;
  const std::string& t = *text;
  // At most one sign is skipped, so "--5" fails the digit loop at its second minus.
  const size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // A sign alone is refused here. Eighteen digits reach at most 999999999999999999, which fits in
  // int64_t, so the stoll below cannot throw for range; leading zeros count towards the limit.
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  // stoll would skip leading blanks and ignore trailing text, so every character after the sign is
  // checked before it is called.
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  }
  return std::stoll(t);
}

// strtod in the C locale, the whole text, no leading blank.
std::optional<double> cNumber(const std::string& text) {
  // strtod skips leading white space without telling, so it is refused beforehand. Unlike
  // windowPlainDecimal, hexadecimal, "inf" and "nan" are accepted here: "0x10" gives 16.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, c);
  freelocale(c);
  // Comparing with the string's size refuses trailing text and also a text with a NUL inside, at
  // which strtod would stop early.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Walks the rule table and stores one double per row, in the slot its `which` names. The header
// calls this with an empty environment for the member's default, so that default and the unset
// case come from the same rules.
CoherenceSwitchValues WindowSettings::Seamless::switchesFromEnvironment(const base::Environment& env) {
  CoherenceSwitchValues values{};
  for (const CoherenceSwitchRule& s : coherenceSwitchRules()) {
    const std::string* text = envFind(env, s.variable);
    double v = 0;
    switch (s.kind) {
      // The two switch kinds compare the exact text: "off" or an empty text leaves an
      // on-by-default switch at 1, and "true" leaves an off-by-default one at 0.
      case CoherenceSwitchRule::onByDefault: v = text && *text == "0" ? 0 : 1; break;
      case CoherenceSwitchRule::offByDefault: v = text && *text == "1" ? 1 : 0; break;
      case CoherenceSwitchRule::number: v = text ? cNumber(*text).value_or(s.fallback) : s.fallback; break;
    }
    values[size_t(s.which)] = v;
  }
  return values;
}

// The fallback is returned as it is, without the minimum of 5 that applies to a parsed value.
double WindowSettings::Seamless::autoStartSeconds(const std::optional<std::string>& text, double fallback) {
  if (!text || text->empty()) return fallback;
  double value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars accepts "inf" and "nan", so the finite test sends them to the fallback along with
  // partial reads such as "30s".
  if (ec != std::errc() || end != last || !std::isfinite(value)) return fallback;
  // Raises short and negative times: "3" and "-10" both give 5, while "7.5" stays 7.5.
  return value <= 5 ? 5 : value;
}

double WindowSettings::Seamless::introSettleSeconds(const std::optional<std::string>& text) {
  if (!text || text->empty()) return davoz::CoherenceIntro::defaultSettle;
  double value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // Just NaN is refused here, not infinity: "inf" is kept as an endless settle time, and "-inf"
  // becomes 0 below.
  if (ec != std::errc() || end != last || std::isnan(value)) return davoz::CoherenceIntro::defaultSettle;
  return value < 0 ? 0 : value;
}

WindowSettings WindowSettings::fromEnvironment(const base::Environment& env, const std::string& home) {
  WindowSettings s;
  if (const std::string* presenter = envFind(env, "HV_FRAME_PRESENTER")) {
    std::string v = *presenter;
    // The unsigned char parameter matters: tolower is undefined for a negative char, which a byte
    // above 127 can be.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    s.presenter.frameSurfaces = v != "cgimage";
  }
  s.presenter.frameModeHold = davoz::ModeChangeHold::duration(env, "HV_FRAME_MODE_HOLD_MS");
  s.presenter.vdisplayAsync = !envIs(env, "HV_VDISPLAY_ASYNC", "0");
  s.presenter.vdisplayModeHold = davoz::ModeChangeHold::duration(env, "HV_VDISPLAY_MODE_HOLD_MS");
  s.presenter.vdisplayStats = settings::readVDisplayStatsSettings(env).enabled;
  s.presenter.zeroCopy = !envIs(env, "HV_GPU_ZEROCOPY", "0");
  s.presenter.vsync = !envIs(env, "HV_GPU_VSYNC", "0");
  // `windows` when the text lower-cased is "windows" (no trimming); `mac` otherwise.
  if (const std::string* style = envFind(env, "HV_CURSOR_STYLE")) {
    std::string v = *style;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (v == "windows") s.cursorStyle = davoz::HostCursorStyle::windows;
  }
  s.cursorAnimationForced = envIs(env, "HV_CURSOR_ANIM_FORCE", "1");
  s.noActivate = envIs(env, "HV_NO_ACTIVATE", "1");

  s.window = envIs(env, "HV_WINDOW", "1");
  s.name = envValue(env, "HV_NAME");
  // The order of the keys is the order of isoPaths. When HV_ISO is unset, the image of HV_ISO2
  // comes first in the list.
  for (const char* key : {"HV_ISO", "HV_ISO2"}) {
    if (auto v = envValue(env, key)) s.isoPaths.push_back(*v);
  }
  s.bundlePath = windowTextNotEmpty(env, "HV_BUNDLE");
  s.onClose = parseWindowCloseAction(envValue(env, "HV_ON_CLOSE"));
  s.startView = envValue(env, "HV_START_VIEW");
  s.autoResolution = !envIs(env, "HV_AUTORES", "0");
  s.disposable = windowTextNotEmpty(env, "HV_DISPOSABLE");
  s.napAllowed = davoz::AppNapPolicy::napAllowed(envValue(env, "HV_APPNAP"));

  s.guest = settings::readGuestOSHint(env);
  s.agentExpected = settings::readAgentExpected(env);

  s.devices.diskPath = windowTextNotEmpty(env, "HV_DISK");
  s.devices.diskReadOnly = envIs(env, "HV_DISK_RO", "1");
  s.devices.network.mode = envValue(env, "HV_NET_MODE");
  // Presence alone counts; the text is not parsed as a descriptor number here.
  s.devices.network.descriptor = envFind(env, "HV_NET_FD") != nullptr;
  s.devices.network.vmnet = envValue(env, "HV_VMNET");
  s.devices.clipboard = !envIs(env, "HV_CLIPBOARD", "0");
  s.devices.shares = kelto::ShareSettings::shares(env, home);

  s.display.quality = davoz::DisplayQuality::parse(envValue(env, "HV_DISPLAY_QUALITY"));
  s.display.reduceEffects = davoz::DisplayQuality::parseFlag(envValue(env, "HV_REDUCE_EFFECTS"));
  s.display.fullScreenScale = envValue(env, davoz::FullScreenScale::envKey);
  s.display.viewKey = settings::readViewSettingsKey(env);

  // Uses s.guest, so it must stay after the line that reads the guest hint; earlier it would see
  // the default guest.
  s.splash.console = settings::readBootSplashConsoleRule(s.guest, env);
  // Unusable text keeps the 90 seconds from the struct; a number is raised to at least 1, so
  // "0.25" gives 1.
  if (auto v = windowPlainDecimal(env, "HV_BOOT_SPLASH_TIMEOUT")) s.splash.timeout = *v <= 1 ? 1 : *v;
  if (auto v = windowPlainDecimal(env, "HV_BOOT_SPLASH_DISPLAY_GRACE")) s.splash.displayGrace = *v < 0 ? 0 : *v;

  s.gpu3D.guard = envValue(env, "HV_GPU3D_GUARD");
  s.gpu3D.cause = envValue(env, "HV_GPU3D_GUARD_CAUSE");
  s.gpu3D.blocked = envValue(env, "HV_GPU3D_GUARD_BLOCKED");
  s.gpu3D.safeReason = settings::readGPU3DSafeReason(env);

  s.seamless.agentChannel = !envIs(env, "HV_AGENT", "0");
  s.seamless.setupISO = windowTextNotEmpty(env, "HV_ISO");
  // The fallbacks 120 and 60 repeat the member defaults in the header, so a change to one place
  // needs the same change in the other.
  s.seamless.agentTimeout = Seamless::autoStartSeconds(envValue(env, "HV_COHERENCE_AGENT_TIMEOUT"), 120);
  s.seamless.logonGrace = Seamless::autoStartSeconds(envValue(env, "HV_COHERENCE_LOGON_GRACE"), 60);
  s.seamless.intro = !envIs(env, "HV_COHERENCE_INTRO", "0");
  s.seamless.introSettle = Seamless::introSettleSeconds(envValue(env, "HV_COHERENCE_INTRO_SETTLE"));
  s.seamless.options = settings::readCoherenceOptions(env);
  s.seamless.screens = envValue(env, "HV_COHERENCE_SCREENS").value_or("");
  std::transform(s.seamless.screens.begin(), s.seamless.screens.end(), s.seamless.screens.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  s.seamless.switches = Seamless::switchesFromEnvironment(env);

  s.demo = envValue(env, "HV_UI_DEMO");
  s.appearance = envValue(env, "HV_UI_APPEARANCE");
  s.demoMenu = envValue(env, "HV_UI_DEMO_MENU");
  // No lower bound is applied, unlike the splash times above; a parsed number is taken as it
  // stands.
  s.startingTimeout = windowPlainDecimal(env, "HV_STARTING_HUD").value_or(s.startingTimeout);
  s.preview = envValue(env, "HV_PREVIEW");
  s.snapshot = envValue(env, "HV_SNAPSHOT");
  s.hostDisplay = windowTextSet(env, "DISPLAY") || windowTextSet(env, "WAYLAND_DISPLAY") ||
                  windowTextSet(env, "QT_QPA_PLATFORM");

  s.splashShown = settings::readBootSplashSetting(env);
  s.sendKeysFile = vmnetd::SendKeyList::defaultURL(env);
  // "+8" gives 8, while "8 " or "8.0" leaves the struct's 2. The helper checks the form and not
  // the range.
  if (auto v = windowWholeNumber(env, "HV_CPUS")) s.resources.cpus = *v;
  if (auto v = windowWholeNumber(env, "HV_MEM")) s.resources.memoryMiB = *v;
  s.tools.wants = settings::readToolsWants(env);
  s.tools.grace = envValue(env, "HV_TOOLS_GRACE");
  s.tools.keyboard = !envIs(env, "HV_TOOLS_KEYBOARD", "0");
  s.autoPause = envValue(env, "HV_AUTOPAUSE");
  return s;
}

}  // namespace pivla
