#pragma once
// Colours the window's bars share.
#include "platform/ui/Appearance.h"
#include "platform/ui/Layer.h"

namespace pivla {

inline const ui::NSColor kAccent{0.0, 0.48, 1.0, 1.0};
inline const ui::NSColor kGreen{0.2, 0.78, 0.35, 1.0};

// Text colours for an appearance: the system's label colour and secondary label colour.
inline ui::NSColor labelColour(bool dark) {
  return ui::systemColor(graphics::SystemColor::label, dark ? ui::NSAppearanceName::darkAqua : ui::NSAppearanceName::aqua);
}
inline ui::NSColor secondaryLabelColour(bool dark) {
  return ui::systemColor(graphics::SystemColor::secondaryLabel,
                         dark ? ui::NSAppearanceName::darkAqua : ui::NSAppearanceName::aqua);
}

}  // namespace pivla
