#include "vmm/virtio/KeyCodes.h"

#include <unordered_map>

namespace davoz {

std::optional<uint16_t> linuxKeyCode(uint16_t macKeyCode) {
  // Built once; static initialisation is thread-safe.
  static const std::unordered_map<uint16_t, uint16_t> map(macToLinuxKeyCodes.begin(),
                                                          macToLinuxKeyCodes.end());
  auto it = map.find(macKeyCode);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<uint16_t> linuxKeyCodeWithExtras(uint16_t macKeyCode) {
  if (auto code = linuxKeyCode(macKeyCode)) return code;
  static const std::unordered_map<uint16_t, uint16_t> extra(macToLinuxExtraKeyCodes.begin(),
                                                            macToLinuxExtraKeyCodes.end());
  auto it = extra.find(macKeyCode);
  if (it == extra.end()) return std::nullopt;
  return it->second;
}

}  // namespace davoz
