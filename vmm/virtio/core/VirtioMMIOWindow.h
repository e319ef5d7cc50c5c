#pragma once
// The virtio-mmio transport on the machine's bus: a 512-byte window and one SPI, owning the
// device it carries. Every register access goes to the device's register file (its
// VirtioMMIOTransport); the device's suspend record becomes the window's section, and the
// window names the device in diagnostics. One class carries every virtio device that sits on
// virtio-mmio.
//
// Threading: read and write take the device's lock (through the register file). The device's SPI
// line (given to the device when it is made) is set with that lock held, possibly from a device
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "vmm/machine/ExitStats.h"
#include "vmm/machine/VirtioMMIODevice.h"
#include "vmm/virtio/core/CarriedDevice.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"

namespace davoz {

class VirtioMMIOWindow final : public VirtioMMIODevice, public CarriedDevice {
 public:
  // Puts `device` (a VirtioDevice with a suspend record, created for virtio-mmio with the line of
  // SPI `spi`: it offers mmioTransport()) on the bus at `base`. The window goes by `typeName` in
  // diagnostics; by the device's class name without one.
  template <class Device>
  static std::shared_ptr<VirtioMMIOWindow> make(uint64_t base, uint32_t spi, std::shared_ptr<Device> device,
                                                std::string typeName = {}) {
    VirtioMMIOTransport& transport = *device->mmioTransport();
    Snapshotable& record = *device;
    if (typeName.empty()) typeName = ExitStats::typeName(typeid(*device));
    return std::shared_ptr<VirtioMMIOWindow>(
        new VirtioMMIOWindow(base, spi, device, transport, record, std::move(typeName)));
  }

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return virtiommio::windowSize; }
  uint32_t spi() const override { return spi_; }
  uint64_t read(uint64_t offset, int size) override { return transport_.read(offset, size); }
  void write(uint64_t offset, int size, uint64_t value) override;
  std::string typeName() const override { return typeName_; }

  // Told of every register write before it is served (a trace); set before the guest runs.
  std::function<void(uint64_t offset, uint64_t value)> onRegisterWrite;

 private:
  VirtioMMIOWindow(uint64_t base, uint32_t spi, std::shared_ptr<VirtioDevice> device,
                   VirtioMMIOTransport& transport, Snapshotable& record, std::string typeName)
      : CarriedDevice(std::move(device), record), base_(base), spi_(spi), transport_(transport),
        typeName_(std::move(typeName)) {}

  const uint64_t base_;
  const uint32_t spi_;
  VirtioMMIOTransport& transport_;  // the device's, lives as long as device_
  const std::string typeName_;
};

}  // namespace davoz
