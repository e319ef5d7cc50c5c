#include "vmm/virtio/VirtioNet.h"

#include <utility>

namespace davoz {

std::shared_ptr<VirtioNet> VirtioNet::make(uint64_t base, uint32_t spi, std::vector<uint8_t> mac,
                                           int backendFD, GuestMemory& memory) {
  auto device = VirtioNetPCI::makeMMIO(std::move(mac), backendFD, memory);
  auto window = std::shared_ptr<VirtioNet>(new VirtioNet(base, spi, device));
  std::weak_ptr<VirtioNet> weak = window;
  // Runs with the card's lock held, possibly on the receive thread; the window is held for the
  // call, since the line may drop the last other hold on it.
  device->setMMIOInterruptLine([weak](bool level) {
    if (auto w = weak.lock(); w && w->onIRQChange) w->onIRQChange(level);
  });
  return window;
}

}  // namespace davoz
