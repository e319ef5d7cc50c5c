/*
 * Builds the console device first and then the window around it, because the window's base class
 * is initialised from the device's own MMIO transport.
 */
#include "vmm/virtio/VirtioSerialMMIO.h"

namespace davoz {

std::shared_ptr<VirtioSerialMMIO> VirtioSerialMMIO::create(
    uint64_t base, uint32_t spi, GuestMemory& memory,
    const std::vector<VirtioSerialPCI::PortConfig>& ports,
    std::shared_ptr<base::SerialQueue> callbackQueue, VirtioSerialSwitches switches) {
  auto device = VirtioSerialPCI::createMMIO(memory, ports, std::move(callbackQueue), switches);
  return std::shared_ptr<VirtioSerialMMIO>(new VirtioSerialMMIO(base, spi, std::move(device)));
}

}  // namespace davoz
