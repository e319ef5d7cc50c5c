#pragma once
// The generic Windows document icon, drawn in code: a white sheet with a folded corner and a
// four-pane window logo.
#include <cstdint>
#include <string>
#include <vector>

#include "exe-inspect/RGBAImage.h"

namespace exeinspect {

namespace WindowsDocIcon {
inline const std::string fileName = "WindowsDocument";
RGBAImage render(int64_t size);
// The .icns file with the sizes 16 to 512.
std::vector<uint8_t> icns();
}  // namespace WindowsDocIcon

}  // namespace exeinspect
