#include "pivla/control/NativeDisplay.h"

namespace pivla {

void applyNativeDisplaySize(std::map<std::string, std::string>& env,
                            const std::optional<std::pair<int, int>>& hostPixels) {
  if (env.count("HV_EDID_NATIVE") || !hostPixels) return;
  env["HV_EDID_NATIVE"] = std::to_string(hostPixels->first) + "x" + std::to_string(hostPixels->second);
}

}  // namespace pivla
