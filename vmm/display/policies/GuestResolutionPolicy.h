#pragma once
// The guest display mode the runner asks for: the size that fills the window's view at the
// scale the window mode and the user's settings give, within the display device's limits, with a
// fallback to a standard mode; and the size sent for the guest's logon screen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/display/SuspendDisplayState.h"
#include "vmm/display/policies/DisplayQuality.h"

namespace davoz {

namespace GuestResolutionPolicy {

struct Size {
  int width = 0;
  int height = 0;
  constexpr Size() = default;
  constexpr Size(int width, int height) : width(width), height(height) {}
  int64_t pixels() const { return int64_t(width) * height; }
  bool operator==(const Size&) const = default;
};

struct ModeLimits {
  int maxWidth = 0;
  int maxHeight = 0;
  int64_t maxBytes = 0;             // of a frame at 4 bytes per pixel
  std::vector<Size> standardModes;  // in preference order for ties

  // The paravirtual display device: 8192 x 8192, 120 MiB of frame buffer, 21 standard modes.
  static const ModeLimits& vdisplay();
  // At least 320 x 200, within the maximum sides and the frame-buffer bytes.
  bool offers(Size size) const;
  bool operator==(const ModeLimits&) const = default;
};

struct Choice {
  int width = 0;
  int height = 0;
  double scale = 1;
  Size ideal;  // the size that would have filled the view
  // The requested mode is a substitute for `ideal`.
  bool fallback() const { return ideal != Size(width, height); }
  bool operator==(const Choice&) const = default;
};

// The guest scale of a window mode: the preset's for `actual`, 1 for `fit`, the full-screen
// setting's for `full`.
double scale(SuspendDisplayState::Mode mode, DisplayQuality quality, double backing,
             FullScreenScale fullScreen);

// Nothing when the view cannot be measured (the guest mode is then left alone).
std::optional<Choice> target(SuspendDisplayState::Mode mode, CGSize viewPoints, double backing,
                             DisplayQuality quality, FullScreenScale fullScreen,
                             const std::optional<ModeLimits>& limits);

}  // namespace GuestResolutionPolicy

namespace AutoResolution {

inline constexpr int minW = 640;
inline constexpr int minH = 480;
inline constexpr int maxSide = 16384;

// The guest mode filling a view: its points times the backing (1 without Retina or with an
// invalid backing), width down to a multiple of 8 and height to an even number, each side
// within its minimum and 16384. Nothing for a view without a finite positive size.
std::optional<GuestResolutionPolicy::Size> target(CGSize viewPoints, double backing, bool retina);

}  // namespace AutoResolution

namespace LogonResolution {

// The last size asked of the guest, else the configured "WxH" text, else the window's size;
// the two sizes count only within 320...16384 by 200...16384.
std::optional<GuestResolutionPolicy::Size> pick(
    const std::optional<GuestResolutionPolicy::Size>& lastRequested,
    const std::optional<std::string>& configured,
    const std::optional<GuestResolutionPolicy::Size>& window);

}  // namespace LogonResolution

}  // namespace davoz
