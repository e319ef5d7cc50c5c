#pragma once
// The bus face of a virtio device on the virtio-mmio transport: its 512-byte window and its SPI,
// with every access handed to the device's VirtioMMIOTransport. A device serves either
// transport from one class; on virtio-mmio a window owning it goes on the machine's bus.
#include <cstdint>

#include "vmm/machine/VirtioMMIODevice.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"

namespace davoz {

class VirtioMMIOWindow : public VirtioMMIODevice {
 public:
  uint64_t base() const override { return base_; }
  uint64_t size() const override { return virtiommio::windowSize; }
  uint32_t spi() const override { return spi_; }
  uint64_t read(uint64_t offset, int size) override { return transport_.read(offset, size); }
  void write(uint64_t offset, int size, uint64_t value) override {
    transport_.write(offset, size, value);
  }

 protected:
  // `transport` belongs to the device the window owns and lives as long as the window.
  VirtioMMIOWindow(uint64_t base, uint32_t spi, VirtioMMIOTransport& transport)
      : base_(base), spi_(spi), transport_(transport) {}

 private:
  const uint64_t base_;
  const uint32_t spi_;
  VirtioMMIOTransport& transport_;
};

}  // namespace davoz
