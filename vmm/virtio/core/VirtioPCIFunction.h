#pragma once
// The PCI face every virtio device on the PCI bus shares: the virtio vendor identity, and BARs,
// capabilities and the INTx output all handed to the device's VirtioPCITransport. A device
// creates transport_ in its constructor and names its own device ID and class.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vmm/pci/PCIFunction.h"
#include "vmm/virtio/core/VirtioPCITransport.h"

namespace davoz {

class VirtioPCIFunction : public PCIFunction {
 public:
  uint16_t vendorID() const override { return 0x1AF4; }
  uint32_t subsystem() const override { return 0x1100'1AF4; }
  uint8_t revisionID() const override { return 1; }
  uint8_t interruptPin() const override { return 1; }
  PCIBars barSizes() const override { return transport_->barSizes(); }
  std::vector<std::shared_ptr<PCICapability>> capabilities() const override {
    return transport_->capabilities();
  }
  uint64_t barRead(int bar, uint64_t offset, int size) override {
    return transport_->barRead(bar, offset, size);
  }
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override {
    transport_->barWrite(bar, offset, size, value);
  }

  // Nothing in INTx-only mode.
  const std::shared_ptr<MSIXCapability>& msix() const { return transport_->msix(); }
  // The INTx output; the PCI host installs it before the guest runs.
  void setOnIRQChange(std::function<void(bool)> f) { transport_->setOnIRQChange(std::move(f)); }
  const std::function<void(bool)>& onIRQChange() const { return transport_->onIRQChange(); }
  VirtioPCITransport& transport() { return *transport_; }

 protected:
  std::unique_ptr<VirtioPCITransport> transport_;
};

}  // namespace davoz
