#pragma once
// The shared-folder device's settings, read once from the runner's settings at the edge and
// handed to the device.
#include <map>
#include <string>
#include <vector>

#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

struct VirtioFSSettings {
  bool enabled = true;            // "HV_VIRTIOFS" is not "0"
  bool trace = false;             // "HV_TRACE_FS" is exactly "1": the server logs each request
  std::vector<ShareSpec> shares;  // the validated shares of "HV_SHARES" and the shared profile
  bool operator==(const VirtioFSSettings&) const = default;

  // `homeDir` is the folder the shared profile's folders live in.
  static VirtioFSSettings fromEnvironment(const std::map<std::string, std::string>& env,
                                          const std::string& homeDir);
};

}  // namespace davoz
