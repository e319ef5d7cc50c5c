#pragma once
// The application's presentation options (which system bars it hides); its effective appearance
// is in Appearance.h. This desktop has no menu bar or Dock to hide: the options are kept
// as the application set them, so a caller can save and restore them exactly.
//
// Main thread only.
#include <cstdint>

#include "platform/ui/Appearance.h"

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

}  // namespace ui
