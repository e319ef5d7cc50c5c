#pragma once
// Where a virtio PCI function puts its structures in its BARs: the compact layout of this
// monitor, or qemu's (the one some guest drivers were tested against). A setting of its own, so
// that a device's settings can name it without the PCI transport.
#include <optional>
#include <string>

namespace davoz {

enum class VirtioPCILayout { compact, qemu };
std::string toString(VirtioPCILayout layout);
std::optional<VirtioPCILayout> parseVirtioPCILayout(const std::string& text);

}  // namespace davoz
