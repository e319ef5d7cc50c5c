/*
 * Turns setting text and the screen's backing scale into a guest scale and a Windows DPI
 * percentage. Text goes through a strict raw-value reader or a lenient parser that also takes
 * aliases. The preset's factor is then applied to the backing, unless a fixed full-screen scale
 * replaces that result. The DPI decision comes last, because it compares the scale in use with the
 * one the preset alone would give.
 */
#include "vmm/display/policies/DisplayQuality.h"

#include <algorithm>
#include <cmath>

#include "vmm/display/policies/PolicyMath.h"

namespace davoz {

std::optional<DisplayQuality> DisplayQuality::fromRawValue(std::string_view raw) {
  if (raw == "quality") return quality;
  if (raw == "balanced") return balanced;
  if (raw == "performance") return performance;
  return std::nullopt;
}

std::string DisplayQuality::rawValue() const {
  switch (case_) {
    case quality:
      return "quality";
    case balanced:
      return "balanced";
    case performance:
      return "performance";
  }
  return "quality";
}

// Unknown text falls back to the preset `quality` instead of failing, so a caller that must tell
// bad text from a real choice needs fromRawValue.
DisplayQuality DisplayQuality::parse(const std::optional<std::string>& text) {
  std::string t = policy::normalisedSetting(text);
  if (t == "balanced" || t == "dengeli" || t == "0.75") return balanced;
  if (t == "performance" || t == "performans" || t == "perf" || t == "0.5") return performance;
  return quality;
}

bool DisplayQuality::parseFlag(const std::optional<std::string>& text) {
  std::string t = policy::normalisedSetting(text);
  return t == "1" || t == "true" || t == "on" || t == "yes" || t == "evet";
}

double DisplayQuality::factor() const {
  switch (case_) {
    case quality:
      return 1.0;
    case balanced:
      return 0.75;
    case performance:
      return 0.5;
  }
  return 1.0;
}

double DisplayQuality::guestScale(double backing) const {
  double b = policy::validScale(backing) ? backing : 1.0;
  // Multiplying by 4, rounding and dividing by 4 gives quarter steps: backing 2 with `balanced` is
  // 1.5. The inner min keeps rounding from passing the backing (1.4 with `quality` rounds to 1.5,
  // then returns to 1.4); the outer max lifts backing 1 with `performance` from 0.5 to 1.
  return std::max(1.0, std::min(b, std::round(b * factor() * 4) / 4));
}

int DisplayQuality::dpiPercent(double scale) {
  if (!policy::validScale(scale)) return 100;
  double percent = std::round(scale * 4) * 25;
  // The clamp runs on the double, before the cast, so a huge scale becomes 400 and never overflows
  // the int.
  return static_cast<int>(std::clamp(percent, 100.0, 400.0));
}

std::optional<FullScreenScale> FullScreenScale::fromRawValue(std::string_view raw) {
  if (raw == "auto") return automatic;
  if (raw == "1") return one;
  if (raw == "1.5") return oneAndHalf;
  if (raw == "2") return two;
  return std::nullopt;
}

std::string FullScreenScale::rawValue() const {
  switch (case_) {
    case automatic:
      return "auto";
    case one:
      return "1";
    case oneAndHalf:
      return "1.5";
    case two:
      return "2";
  }
  return "auto";
}

std::string FullScreenScale::defaultsKey(const std::string& vm) {
  return "pivla.fullScreenScale." + vm;
}

std::optional<double> FullScreenScale::fixed() const {
  switch (case_) {
    case automatic:
      return std::nullopt;
    case one:
      return 1.0;
    case oneAndHalf:
      return 1.5;
    case two:
      return 2.0;
  }
  return std::nullopt;
}

std::optional<FullScreenScale> FullScreenScale::parse(const std::optional<std::string>& text) {
  std::string t = policy::normalisedSetting(text);
  std::replace(t.begin(), t.end(), ',', '.');
  // With the comma already replaced, "1,5x" ends up as "1.5". Only one "x" goes, so "2xx" leaves
  // "2x" and matches nothing.
  if (!t.empty() && t.back() == 'x') t.pop_back();
  if (t == "auto" || t == "otomatik" || t == "kalite") return automatic;
  if (t == "1" || t == "1.0" || t == "100") return one;
  if (t == "1.5" || t == "150") return oneAndHalf;
  if (t == "2" || t == "2.0" || t == "200" || t == "retina") return two;
  return std::nullopt;
}

FullScreenScale::Resolved FullScreenScale::resolve(const std::optional<std::string>& env,
                                                   const std::optional<std::string>& stored) {
  // Environment text that does not parse counts as absent, so the stored setting still gets its
  // turn.
  if (auto s = parse(env)) return {*s, "env"};
  if (auto s = parse(stored)) return {*s, "ayar"};
  return {automatic, "varsayılan"};
}

double FullScreenScale::guestScale(DisplayQuality quality, double backing) const {
  // A fixed scale ignores both preset and backing: `two` gives 2.0 even on a screen with backing
  // 1.
  if (auto f = fixed()) return *f;
  return quality.guestScale(backing);
}

std::optional<int> FullScreenScale::agentDpi(bool fullScreen, FullScreenScale setting,
                                             DisplayQuality quality, double scale, double backing) {
  if (quality != DisplayQuality::quality) return DisplayQuality::dpiPercent(scale);
  if (!fullScreen || setting == automatic) return std::nullopt;
  // For a fixed scale under `quality`, DPI is sent only if it differs from the preset's scale.
  // With backing 2, `one` sends 100 while `two` sends nothing.
  if (std::fabs(scale - quality.guestScale(backing)) >= 0.01)
    return DisplayQuality::dpiPercent(scale);
  return std::nullopt;
}

}  // namespace davoz
