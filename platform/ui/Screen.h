#pragma once
// Screens in the platform's global coordinates: origin at the lower left of the first screen,
// y upwards. In a session they come from the Qt screens; tests set them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry/CGGeometry.h"

namespace ui {

struct NSScreen {
  CGRect frame;
  CGRect visibleFrame;  // without the menu bar and panels
  double backingScaleFactor = 1;
  std::string localizedName;
  uint32_t displayID = 0;  // the deviceDescription's NSScreenNumber
  bool operator==(const NSScreen&) const = default;

  // The first is the screen with the menu bar.
  static std::vector<NSScreen> screens();
  // The screen of the key window, else the first.
  static std::optional<NSScreen> mainScreen();
  // Replaces the screens (tests); posts the screen-parameters notification. Empty: back to
  // the session's screens.
  static void setScreensForTesting(std::vector<NSScreen> screens);
};

// Converts between the platform's coordinates and the toolkit's (origin at the top left of
// the first screen, y downwards).
CGRect flipScreenRect(const CGRect& rect);

}  // namespace ui
