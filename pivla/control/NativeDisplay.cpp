/*
 * Passes the host screen's size on to the GPU settings when it is known.
 */
#include "pivla/control/NativeDisplay.h"

namespace pivla {

void applyNativeDisplaySize(davoz::VirtioGPUSettings& gpu, const std::optional<std::pair<int, int>>& hostPixels) {
  if (hostPixels) gpu.useHostNativeSize(*hostPixels);
}

}  // namespace pivla
