#pragma once
// Which guest the runner believes it runs, and the detection of firmware console text in early
// guest frames that makes the boot splash step aside.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/geometry/CGGeometry.h"

namespace davoz {

class GuestOSHint {
 public:
  enum Case { windows, linux, unknown };

  constexpr GuestOSHint(Case c = unknown) : case_(c) {}
  constexpr operator Case() const { return case_; }
  // HV_GUEST_OS, lower-cased but not trimmed: "windows" or "linux"; anything else (or nothing)
  // is `unknown`.
  static GuestOSHint fromText(const std::optional<std::string>& text);

  // Exactly "windows", "linux" or "unknown".
  static std::optional<GuestOSHint> fromRawValue(std::string_view raw);
  std::string rawValue() const;

  // False for a Linux guest or a board without its agent port (HV_AGENT "0").
  static bool agentExpected(GuestOSHint guest, bool agentPort);
  // The boot splash's status line.
  std::string splashStatus() const;

 private:
  Case case_;
};

namespace BootFrame {

// Whether `region` (fractions of the frame, y from the top row) of a frame of 4-byte pixels holds
// at least max(minPixels, 1) pixels with a colour byte above `threshold`. A buffer too short for
// the frame holds nothing.
bool hasContent(std::span<const uint8_t> buffer, int width, int height,
                std::optional<int> bytesPerRow, CGRect region, int minPixels, uint8_t threshold);

}  // namespace BootFrame

struct BootSplashConsoleRule {
  CGRect region;      // searched for console text, fractions of the frame
  double hold = 0;    // seconds console content must stay before the splash gives way
  int minPixels = 0;  // lit pixels that make content
  std::optional<CGRect> logoRegion;  // content here means the text is not console output

  static constexpr CGRect topLeft{0, 0, 0.25, 0.2};
  static constexpr CGRect firmwareLogo{0.4, 0.4, 0.2, 0.2};
  static constexpr double defaultHold = 8.0;

  // `setting` is HV_BOOT_SPLASH_CONSOLE: nothing when it is "off"; a decimal number there is the
  // hold.
  static std::optional<BootSplashConsoleRule> forGuest(GuestOSHint guest, const std::optional<std::string>& setting);

  // Text in `region` while the logo region (when there is one) is dark.
  bool consoleContent(std::span<const uint8_t> buffer, int width, int height,
                      std::optional<int> bytesPerRow) const;

  bool operator==(const BootSplashConsoleRule&) const = default;
};

}  // namespace davoz
