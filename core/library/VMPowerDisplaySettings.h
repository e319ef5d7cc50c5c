#pragma once
// Three small per-VM settings: the battery saver with its menu model, the display quality, and
// the full-screen scale that lives in the runner's user-defaults suite instead of the
// configuration.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UserDefaults;

namespace kelto {

enum class VMBatterySaver { off, autoMode, always };

namespace BatterySaver {
std::string toString(VMBatterySaver m);
std::optional<VMBatterySaver> parse(std::string_view raw);
std::string title(VMBatterySaver m);
const std::vector<VMBatterySaver>& allCases();
}  // namespace BatterySaver

// One entry of the battery-saver menu. Only an automatic choice carries a threshold, and only
// within 1...99.
struct VMBatterySaverChoice {
  VMBatterySaver mode = VMBatterySaver::off;
  std::optional<int64_t> threshold;

  static const std::vector<int64_t>& presetThresholds();  // 50, 20

  VMBatterySaverChoice() = default;
  VMBatterySaverChoice(VMBatterySaver mode, std::optional<int64_t> threshold);
  // Nothing for a tag that names no choice.
  static std::optional<VMBatterySaverChoice> fromTag(std::string_view tag);

  static std::optional<int64_t> normalized(std::optional<int64_t> threshold);
  static std::vector<VMBatterySaverChoice> menu(const std::optional<VMBatterySaverChoice>& including);
  std::string title() const;
  std::string tag() const;

  bool operator==(const VMBatterySaverChoice&) const = default;
};

enum class VMDisplayQuality { quality, balanced, performance };

namespace DisplayQuality {
std::string toString(VMDisplayQuality q);
std::optional<VMDisplayQuality> parse(std::string_view raw);
std::string title(VMDisplayQuality q);
const std::vector<VMDisplayQuality>& allCases();
}  // namespace DisplayQuality

enum class VMFullScreenScale { autoScale, one, oneAndHalf, two };

namespace FullScreenScale {
inline constexpr const char* suite = "com.kelto.pivla";
std::string toString(VMFullScreenScale s);
std::optional<VMFullScreenScale> fromRaw(std::string_view raw);
std::string title(VMFullScreenScale s);
const std::vector<VMFullScreenScale>& allCases();
std::string defaultsKey(const std::string& bundlePath);
// A scale typed by a user ("1,5x", "Retina", "150"); nothing when it names none.
std::optional<VMFullScreenScale> parse(std::string_view typed);
// The scale stored for the bundle path in the runner's suite; automatic when none is stored,
// the stored text is not exactly a raw value, or no defaults object is given.
VMFullScreenScale load(const std::string& bundlePath, const UserDefaults* defaults);
// Stores the raw value; automatic removes the key. Nothing without a defaults object.
void save(VMFullScreenScale scale, const std::string& bundlePath, UserDefaults* defaults);
}  // namespace FullScreenScale

}  // namespace kelto

template <>
struct std::hash<kelto::VMBatterySaverChoice> {
  size_t operator()(const kelto::VMBatterySaverChoice& c) const noexcept {
    return std::hash<int>()(static_cast<int>(c.mode)) * 131 +
           (c.threshold ? std::hash<int64_t>()(*c.threshold) + 1 : 0);
  }
};
