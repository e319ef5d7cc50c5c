#pragma once
// Colours the window's bars share.
#include "platform/ui/Layer.h"

namespace pivla {

inline const ui::NSColor kAccent{0.0, 0.48, 1.0, 1.0};
inline const ui::NSColor kGreen{0.2, 0.78, 0.35, 1.0};

// The heads-up material (the HUD and the capture toast) for an appearance: a translucent dark
// capsule in the dark, a light one in the light, so their label-coloured text stays readable.
inline ui::NSColor headsUpMaterial(bool dark) {
  return dark ? ui::NSColor{0.12, 0.12, 0.12, 0.85} : ui::NSColor{0.96, 0.96, 0.96, 0.88};
}

// Text colours for an appearance: the label colour and the secondary label colour.
inline ui::NSColor labelColour(bool dark) { return dark ? ui::NSColor{1, 1, 1, 0.85} : ui::NSColor{0, 0, 0, 0.85}; }
inline ui::NSColor secondaryLabelColour(bool dark) {
  return dark ? ui::NSColor{1, 1, 1, 0.55} : ui::NSColor{0, 0, 0, 0.5};
}

}  // namespace pivla
