#pragma once
// Colours the window's bars share.
#include "platform/ui/Layer.h"

namespace pivla {

inline const ui::NSColor kAccent{0.0, 0.48, 1.0, 1.0};
inline const ui::NSColor kGreen{0.2, 0.78, 0.35, 1.0};

}  // namespace pivla
