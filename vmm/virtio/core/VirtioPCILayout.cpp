/*
 * Converts the BAR layout to its text and back; parsing is exact and case-sensitive, and other
 * text gives nullopt.
 */
#include "vmm/virtio/core/VirtioPCILayout.h"

namespace davoz {

std::string toString(VirtioPCILayout layout) {
  return layout == VirtioPCILayout::compact ? "compact" : "qemu";
}

std::optional<VirtioPCILayout> parseVirtioPCILayout(const std::string& text) {
  if (text == "compact") return VirtioPCILayout::compact;
  if (text == "qemu") return VirtioPCILayout::qemu;
  return std::nullopt;
}

}  // namespace davoz
