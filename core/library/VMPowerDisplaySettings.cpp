/*
 * Converts battery, display-quality and full-screen-scale settings between enumerators, stored
 * text and Turkish titles. The stored-text parsers search allCases for a matching toString, so
 * writing and reading share one spelling. VMBatterySaverChoice combines a mode with an optional
 * charge threshold and travels as a tag such as "auto:20". The full-screen scale is also loaded
 * from and saved to UserDefaults, under a key for each bundle path.
 */
#include "core/library/VMPowerDisplaySettings.h"

#include <algorithm>
#include <charconv>

#include "core/library/LibraryText.h"
#include "platform/defaults/UserDefaults.h"

namespace kelto {

namespace BatterySaver {

std::string toString(VMBatterySaver m) {
  switch (m) {
    case VMBatterySaver::off: return "off";
    case VMBatterySaver::autoMode: return "auto";
    case VMBatterySaver::always: return "always";
  }
  return "off";
}

std::optional<VMBatterySaver> parse(std::string_view raw) {
  // An enumerator left out of allCases would still be written by toString but could not be read
  // back.
  for (auto m : allCases())
    if (toString(m) == raw) return m;
  return std::nullopt;
}

std::string title(VMBatterySaver m) {
  switch (m) {
    case VMBatterySaver::off: return "Kapalı";
    case VMBatterySaver::autoMode: return "Pille çalışırken";
    case VMBatterySaver::always: return "Her zaman";
  }
  return "";
}

const std::vector<VMBatterySaver>& allCases() {
  static const std::vector<VMBatterySaver> all{VMBatterySaver::off, VMBatterySaver::autoMode,
                                               VMBatterySaver::always};
  return all;
}

}  // namespace BatterySaver

namespace {

// An optional sign, then ASCII digits only, within signed 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The magnitude is read unsigned because that of the smallest int64_t, 9223372036854775808, does
  // not fit the signed type.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (value > 9223372036854775808ULL) return std::nullopt;
    // Unsigned subtraction wraps without overflow, so the largest allowed magnitude converts to
    // exactly -9223372036854775808.
    return static_cast<int64_t>(0 - value);
  }
  if (value > 9223372036854775807ULL) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

const std::vector<int64_t>& VMBatterySaverChoice::presetThresholds() {
  static const std::vector<int64_t> presets{50, 20};
  return presets;
}

// A threshold survives only with autoMode and only within 1 to 99; otherwise it is dropped without
// an error. In the initialisers, mode and threshold name the parameters, so the order of the
// members does not matter.
VMBatterySaverChoice::VMBatterySaverChoice(VMBatterySaver mode, std::optional<int64_t> threshold)
    : mode(mode), threshold(mode == VMBatterySaver::autoMode ? normalized(threshold) : std::nullopt) {}

std::optional<int64_t> VMBatterySaverChoice::normalized(std::optional<int64_t> threshold) {
  if (threshold && *threshold >= 1 && *threshold <= 99) return threshold;
  return std::nullopt;
}

// Reads what tag() writes, and is stricter than the constructor: "auto:150" and "always:20" are
// refused as a whole instead of losing their threshold. Splitting at the first colon leaves "20:5"
// of "auto:20:5", which parseDecimal rejects.
std::optional<VMBatterySaverChoice> VMBatterySaverChoice::fromTag(std::string_view tag) {
  std::vector<std::string_view> pieces;
  auto colon = tag.find(':');
  if (colon == std::string_view::npos) {
    pieces.push_back(tag);
  } else {
    pieces.push_back(tag.substr(0, colon));
    pieces.push_back(tag.substr(colon + 1));
  }
  // Empty pieces are dropped, so "auto:" reads as plain "auto", and ":" alone gives nothing.
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  if (pieces.empty()) return std::nullopt;
  auto mode = BatterySaver::parse(pieces[0]);
  if (!mode) return std::nullopt;
  if (pieces.size() == 1) return VMBatterySaverChoice(*mode, std::nullopt);
  if (*mode != VMBatterySaver::autoMode) return std::nullopt;
  auto n = parseDecimal(pieces[1]);
  if (!n || *n < 1 || *n > 99) return std::nullopt;
  return VMBatterySaverChoice(*mode, n);
}

// Lists off, plain auto, auto with each threshold from high to low, then always. Including a
// choice with threshold 35 gives 50, 35, 20, so a value outside the presets can still be shown as
// selected.
std::vector<VMBatterySaverChoice> VMBatterySaverChoice::menu(
    const std::optional<VMBatterySaverChoice>& including) {
  std::vector<int64_t> thresholds = presetThresholds();
  // A threshold that is already a preset is not added again, which would produce two identical
  // entries.
  if (including && including->threshold &&
      std::find(thresholds.begin(), thresholds.end(), *including->threshold) == thresholds.end())
    thresholds.push_back(*including->threshold);
  std::sort(thresholds.begin(), thresholds.end(), std::greater<>());
  std::vector<VMBatterySaverChoice> menu;
  menu.emplace_back(VMBatterySaver::off, std::nullopt);
  menu.emplace_back(VMBatterySaver::autoMode, std::nullopt);
  for (int64_t t : thresholds) menu.emplace_back(VMBatterySaver::autoMode, t);
  menu.emplace_back(VMBatterySaver::always, std::nullopt);
  return menu;
}

std::string VMBatterySaverChoice::title() const {
  // Testing the threshold is enough, since the constructor leaves one only with autoMode.
  if (!threshold) return BatterySaver::title(mode);
  return "Pil %" + std::to_string(*threshold) + " ya da altındayken";
}

std::string VMBatterySaverChoice::tag() const {
  if (!threshold) return BatterySaver::toString(mode);
  return BatterySaver::toString(mode) + ":" + std::to_string(*threshold);
}

namespace DisplayQuality {

std::string toString(VMDisplayQuality q) {
  switch (q) {
    case VMDisplayQuality::quality: return "quality";
    case VMDisplayQuality::balanced: return "balanced";
    case VMDisplayQuality::performance: return "performance";
  }
  return "quality";
}

std::optional<VMDisplayQuality> parse(std::string_view raw) {
  for (auto q : allCases())
    if (toString(q) == raw) return q;
  return std::nullopt;
}

std::string title(VMDisplayQuality q) {
  switch (q) {
    case VMDisplayQuality::quality: return "Kalite";
    case VMDisplayQuality::balanced: return "Dengeli";
    case VMDisplayQuality::performance: return "Performans";
  }
  return "";
}

const std::vector<VMDisplayQuality>& allCases() {
  static const std::vector<VMDisplayQuality> all{VMDisplayQuality::quality, VMDisplayQuality::balanced,
                                                 VMDisplayQuality::performance};
  return all;
}

}  // namespace DisplayQuality

namespace FullScreenScale {

std::string toString(VMFullScreenScale s) {
  switch (s) {
    case VMFullScreenScale::autoScale: return "auto";
    case VMFullScreenScale::one: return "1";
    case VMFullScreenScale::oneAndHalf: return "1.5";
    case VMFullScreenScale::two: return "2";
  }
  return "auto";
}

// Takes the stored spellings alone; parse below handles the looser forms a person may type.
std::optional<VMFullScreenScale> fromRaw(std::string_view raw) {
  for (auto s : allCases())
    if (toString(s) == raw) return s;
  return std::nullopt;
}

std::string title(VMFullScreenScale s) {
  switch (s) {
    case VMFullScreenScale::autoScale: return "Otomatik (kaliteye göre)";
    case VMFullScreenScale::one: return "1x";
    case VMFullScreenScale::oneAndHalf: return "1,5x";
    case VMFullScreenScale::two: return "2x (Retina, yerel piksel)";
  }
  return "";
}

const std::vector<VMFullScreenScale>& allCases() {
  static const std::vector<VMFullScreenScale> all{VMFullScreenScale::autoScale, VMFullScreenScale::one,
                                                  VMFullScreenScale::oneAndHalf, VMFullScreenScale::two};
  return all;
}

// The path is part of the key, so a bundle at a new path no longer finds its earlier value and
// load returns autoScale.
std::string defaultsKey(const std::string& bundlePath) { return "pivla.fullScreenScale." + bundlePath; }

// Normalises before comparing: " 1,5X " is trimmed and lower-cased to "1,5x", becomes "1.5x", then
// "1.5". Percentages count as bare numbers, so "150" means the same, while "150%" gives nothing.
std::optional<VMFullScreenScale> parse(std::string_view typed) {
  std::string s = text::lowercased(text::trimWhitespace(typed));
  std::replace(s.begin(), s.end(), ',', '.');
  if (!s.empty() && s.back() == 'x') s.pop_back();
  if (s == "auto" || s == "otomatik" || s == "kalite") return VMFullScreenScale::autoScale;
  if (s == "1" || s == "1.0" || s == "100") return VMFullScreenScale::one;
  if (s == "1.5" || s == "150") return VMFullScreenScale::oneAndHalf;
  if (s == "2" || s == "2.0" || s == "200" || s == "retina") return VMFullScreenScale::two;
  return std::nullopt;
}

// No defaults object, no stored value and an unrecognised one all lead to autoScale, so callers
// never have to handle a failure.
VMFullScreenScale load(const std::string& bundlePath, const UserDefaults* defaults) {
  if (!defaults) return VMFullScreenScale::autoScale;
  auto stored = defaults->stringForKey(defaultsKey(bundlePath));
  if (!stored) return VMFullScreenScale::autoScale;
  return fromRaw(*stored).value_or(VMFullScreenScale::autoScale);
}

void save(VMFullScreenScale scale, const std::string& bundlePath, UserDefaults* defaults) {
  if (!defaults) return;
  // autoScale is represented by an absent key, which load reads back as autoScale; removing the
  // key also clears any scale saved before.
  if (scale == VMFullScreenScale::autoScale)
    defaults->removeObjectForKey(defaultsKey(bundlePath));
  else
    defaults->set(toString(scale), defaultsKey(bundlePath));
}

}  // namespace FullScreenScale

}  // namespace kelto
