#pragma once
// The bus window of a virtio console on the virtio-mmio transport: the directly booted Linux
// machine's agent port. The device itself (ports, control protocol, suspend record) is the one
// VirtioSerialPCI also serves on PCI; this window owns it and puts its mmio transport on the bus.
//
// Threading: as VirtioSerialPCI. The interrupt line is called with the device's lock held and
// must not call back into the device.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/VirtioSerialPCI.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

class VirtioSerialMMIO : public VirtioMMIOWindow, public Snapshotable {
 public:
  // Port ids as VirtioSerialPCI::create takes them.
  static std::shared_ptr<VirtioSerialMMIO> create(
      uint64_t base, uint32_t spi, GuestMemory& memory,
      const std::vector<VirtioSerialPCI::PortConfig>& ports,
      std::shared_ptr<base::SerialQueue> callbackQueue, VirtioSerialSwitches switches = {});

  // The level of the SPI; set before the guest runs.
  void setOnIRQChange(std::function<void(bool)> line) { device_->setMMIOInterruptLine(std::move(line)); }
  const std::shared_ptr<VirtioSerialPCI>& device() const { return device_; }
  std::shared_ptr<VirtioSerialPCI::Port> port(const std::string& name) const { return device_->port(name); }

  std::string snapshotKind() const override { return "virtio-serial-mmio"; }
  void snapshotSave(StateWriter& writer) override { device_->snapshotSave(writer); }
  void snapshotRestore(StateReader& reader, uint32_t version) override {
    device_->snapshotRestore(reader, version);
  }
  void snapshotResumed() override { device_->snapshotResumed(); }

 private:
  VirtioSerialMMIO(uint64_t base, uint32_t spi, std::shared_ptr<VirtioSerialPCI> device)
      : VirtioMMIOWindow(base, spi, *device->mmioTransport()), device_(std::move(device)) {}

  const std::shared_ptr<VirtioSerialPCI> device_;
};

}  // namespace davoz
