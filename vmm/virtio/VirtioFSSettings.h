#pragma once
// The shared-folder device's settings, which the runner reads once at its edge and hands to the
// device.
#include <string>
#include <vector>

#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

struct VirtioFSSettings {
  bool enabled = true;            // "HV_VIRTIOFS" is not "0"
  bool trace = false;             // "HV_TRACE_FS" is exactly "1": the server logs each request
  std::vector<ShareSpec> shares;  // the validated shares of "HV_SHARES" and the shared profile
  bool operator==(const VirtioFSSettings&) const = default;
};

}  // namespace davoz
