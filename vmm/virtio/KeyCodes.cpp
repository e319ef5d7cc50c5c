/*
 * Answers from a hash map filled from the header's pair table, so a lookup does not scan the
 * pairs.
 */
#include "vmm/virtio/KeyCodes.h"

#include <unordered_map>

namespace davoz {

std::optional<uint16_t> linuxKeyCode(uint16_t macKeyCode) {
  // Built once; static initialisation is thread-safe.
  static const std::unordered_map<uint16_t, uint16_t> map(macToLinuxKeyCodes.begin(),
                                                          macToLinuxKeyCodes.end());
  auto it = map.find(macKeyCode);
  // Code 52, for one, has no pair.
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace davoz
