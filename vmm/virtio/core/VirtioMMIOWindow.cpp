#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

void VirtioMMIOWindow::write(uint64_t offset, int size, uint64_t value) {
  if (onRegisterWrite) onRegisterWrite(offset, value);
  transport_.write(offset, size, value);
}

}  // namespace davoz
