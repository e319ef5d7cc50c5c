#pragma once
// A virtio-mmio transport: a 512-byte MMIO window with one SPI. Linux direct boot and the UEFI
// assembly walk the machine's devices and describe every one of these to the guest.
#include <cstdint>

#include "vmm/machine/MMIODevice.h"

namespace davoz {

class VirtioMMIODevice : public MMIODevice {
 public:
  // SPI number of the device's interrupt line (interrupt ID = spi + 32).
  virtual uint32_t spi() const = 0;
};

}  // namespace davoz
