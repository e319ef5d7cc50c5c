#include "vmm/display/virtiogpu/VirtioGPU.h"

#include "base/Log.h"

namespace davoz {

void VirtioGPU::write(uint64_t offset, int size, uint64_t value) {
  if (trace_) {
    base::logInfo(base::LogTag::none,
                  base::format("gpu W 0x%llx=0x%x", static_cast<unsigned long long>(offset),
                               static_cast<uint32_t>(value)));
  }
  VirtioMMIOWindow::write(offset, size, value);
}

}  // namespace davoz
