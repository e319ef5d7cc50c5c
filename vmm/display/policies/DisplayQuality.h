#pragma once
// The user's display quality preset (how many guest pixels per screen pixel the window asks
// for) and full-screen scale setting, and the guest scale and Windows DPI they lead to.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace davoz {

class DisplayQuality {
 public:
  enum Case { quality, balanced, performance };

  constexpr DisplayQuality(Case c = quality) : case_(c) {}
  constexpr operator Case() const { return case_; }

  static constexpr std::array<Case, 3> allCases{quality, balanced, performance};
  // Exactly "quality", "balanced" or "performance".
  static std::optional<DisplayQuality> fromRawValue(std::string_view raw);
  std::string rawValue() const;

  // The setting's text, trimmed and lower-cased: "balanced"/"dengeli"/"0.75", or
  // "performance"/"performans"/"perf"/"0.5"; anything else (nothing included) is `quality`.
  static DisplayQuality parse(const std::optional<std::string>& text);
  // "1", "true", "on", "yes" or "evet" after the same normalisation.
  static bool parseFlag(const std::optional<std::string>& text);

  // 1.0, 0.75, 0.5.
  double factor() const;
  // The backing scale times the factor, to the nearest quarter, within 1...backing (an invalid
  // backing counts as 1).
  double guestScale(double backing) const;
  // The Windows DPI percentage of a guest scale: quarter steps of 25 %, 100...400; 100 for an
  // invalid scale.
  static int dpiPercent(double scale);
  bool reducesEffects(bool explicitFlag) const { return explicitFlag || case_ == performance; }

 private:
  Case case_;
};

class FullScreenScale {
 public:
  // `automatic` ("auto") follows the quality preset; the others are fixed guest scales.
  enum Case { automatic, one, oneAndHalf, two };

  constexpr FullScreenScale(Case c = automatic) : case_(c) {}
  constexpr operator Case() const { return case_; }

  static constexpr std::array<Case, 4> allCases{automatic, one, oneAndHalf, two};
  // Exactly "auto", "1", "1.5" or "2".
  static std::optional<FullScreenScale> fromRawValue(std::string_view raw);
  std::string rawValue() const;

  static constexpr const char* envKey = "HV_FULLSCREEN_SCALE";
  // The runner's user-defaults suite.
  static constexpr const char* suite = "com.kelto.pivla";
  // "pivla.fullScreenScale." + the VM's view-settings key.
  static std::string defaultsKey(const std::string& vm);

  // 1.0, 1.5, 2.0; nothing for `automatic`.
  std::optional<double> fixed() const;

  // The user's text, trimmed and lower-cased, decimal comma as point, one trailing "x" dropped:
  // auto/otomatik/kalite, 1/1.0/100, 1.5/150, 2/2.0/200/retina; nothing otherwise.
  static std::optional<FullScreenScale> parse(const std::optional<std::string>& text);

  struct Resolved {
    Case scale;
    std::string source;  // "env", "ayar" or "varsayılan"
    bool operator==(const Resolved&) const = default;
  };
  // The environment's setting, else the stored one, else `automatic`.
  static Resolved resolve(const std::optional<std::string>& env,
                          const std::optional<std::string>& stored);

  double guestScale(DisplayQuality quality, double backing) const;

  // The DPI percentage the guest agent is asked to apply; nothing leaves the guest's DPI alone.
  static std::optional<int> agentDpi(bool fullScreen, FullScreenScale setting,
                                     DisplayQuality quality, double scale, double backing);

 private:
  Case case_;
};

}  // namespace davoz
