#pragma once
// The EDID's native size for the "uefi" mode: when the settings name none (an empty
// HV_EDID_NATIVE counts as named) and the host screen's size is known, the GPU takes that size.
#include <optional>
#include <utility>

#include "vmm/display/virtiogpu/VirtioGPUSettings.h"

namespace pivla {

void applyNativeDisplaySize(davoz::VirtioGPUSettings& gpu, const std::optional<std::pair<int, int>>& hostPixels);

}  // namespace pivla
