#pragma once
// The EDID's native size for the "uefi" mode: when HV_EDID_NATIVE is absent (an empty value
// counts as present) and the host screen's size is known, it becomes "<width>x<height>".
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace pivla {

void applyNativeDisplaySize(std::map<std::string, std::string>& env,
                            const std::optional<std::pair<int, int>>& hostPixels);

}  // namespace pivla
