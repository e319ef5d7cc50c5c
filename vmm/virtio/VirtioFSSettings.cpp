#include "vmm/virtio/VirtioFSSettings.h"

namespace davoz {

namespace {

bool is(const std::map<std::string, std::string>& env, const char* key, const char* value) {
  auto it = env.find(key);
  return it != env.end() && it->second == value;
}

}  // namespace

VirtioFSSettings VirtioFSSettings::fromEnvironment(const std::map<std::string, std::string>& env,
                                                   const std::string& homeDir) {
  VirtioFSSettings s;
  s.enabled = !is(env, "HV_VIRTIOFS", "0");
  s.trace = is(env, "HV_TRACE_FS", "1");
  // A device that is off needs no shares: nothing is read for it.
  if (s.enabled) s.shares = ShareSpec::fromEnvironment(env, homeDir);
  return s;
}

}  // namespace davoz
