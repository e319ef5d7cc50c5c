#pragma once
// The application's presentation options (which system bars it hides) and its effective
// appearance (light or dark). This desktop has no menu bar or Dock to hide: the options are kept
// as the application set them, so a caller can save and restore them exactly.
//
// Main thread only.
#include <cstdint>

namespace ui {

namespace NSApplicationPresentation {
inline constexpr uint64_t defaultOptions = 0;
inline constexpr uint64_t autoHideDock = 1 << 0;
inline constexpr uint64_t hideDock = 1 << 1;
inline constexpr uint64_t autoHideMenuBar = 1 << 2;
inline constexpr uint64_t hideMenuBar = 1 << 3;
}  // namespace NSApplicationPresentation

uint64_t presentationOptions();
void setPresentationOptions(uint64_t options);

// Posted on the default centre (no object) when the effective appearance changes.
inline constexpr const char* NSApplicationDidChangeEffectiveAppearanceNotification =
    "NSApplicationDidChangeEffectiveAppearanceNotification";

// Dark when the application's palette has a dark window colour, until set explicitly.
bool effectiveAppearanceIsDark();
// Posts the notification when the value changes.
void setEffectiveAppearanceDark(bool dark);

}  // namespace ui
