#pragma once
// What a VirtioGPU in its simple 2D mode is on virtio-mmio (the small GPU of the Linux machine
// booted from a kernel image): its vendor id, queues that keep their position when turned off,
// its "virtio-gpu-mmio" record with the registers among the device's fields, and the trace of
// register writes.
#include <cstdint>

#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

struct VirtioGPUMMIO {
  static constexpr uint32_t vendorID = 0x56484F4D;

  // The placement of a GPU made by makeSimple2D; with `trace` (HV_TRACE) each register write is
  // a line.
  static VirtioMMIOPlacement placement(bool trace = false);
  // The HV_TRACE line of one register write.
  static void logRegisterWrite(uint64_t offset, uint64_t value);
};

}  // namespace davoz
