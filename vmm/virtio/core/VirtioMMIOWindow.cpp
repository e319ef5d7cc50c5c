#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

void VirtioMMIOWindow::write(uint64_t offset, int size, uint64_t value) {
  if (onRegisterWrite) onRegisterWrite(offset, value);
  transport_.write(offset, size, value);
}

std::vector<std::shared_ptr<NetworkLinkControl>> VirtioMMIOWindow::networkLinks() const {
  if (auto link = std::dynamic_pointer_cast<NetworkLinkControl>(device_)) return {std::move(link)};
  return {};
}

}  // namespace davoz
