#pragma once
// The bus window of the virtio network card on the virtio-mmio transport: the directly booted
// Linux machine's network. The card itself (frame engine, configuration, link, suspend record)
// is the one VirtioNetPCI also serves on PCI; this window owns it and puts its mmio transport on
// the bus.
//
// Threading: as VirtioNetPCI. onIRQChange is called with the card's lock held and must not call
// back into the card; it may drop the last hold on the window.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vmm/machine/NetworkLinkControl.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/VirtioNetPCI.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

class VirtioNet : public VirtioMMIOWindow, public NetworkLinkControl, public Snapshotable {
 public:
  static constexpr uint32_t maxQueue = VirtioNetPCI::maxQueueSize;
  static constexpr size_t hdrLen = VirtioNetCore::hdrLen;
  static constexpr uint32_t deviceID = VirtioNetPCI::mmioDeviceID;
  static constexpr uint32_t vendorID = VirtioNetPCI::mmioVendorID;

  // `mac` must be 6 bytes. `backendFD` stays owned by the caller.
  static std::shared_ptr<VirtioNet> make(uint64_t base, uint32_t spi, std::vector<uint8_t> mac,
                                         int backendFD, GuestMemory& memory);

  const std::shared_ptr<VirtioNetPCI>& device() const { return device_; }
  const std::vector<uint8_t>& mac() const { return device_->mac(); }
  const std::shared_ptr<VirtioNetCore>& core() const { return device_->core(); }

  // The receive thread delivers into guest memory, so it ends (and is joined) with the window.
  ~VirtioNet() override { device_->stop(); }
  void start() { device_->start(); }
  void stop() { device_->stop(); }

  void setLinkUp(bool up) override { device_->setLinkUp(up); }
  bool isLinkUp() const override { return device_->isLinkUp(); }

  // Set by the creator before the guest runs.
  std::function<void(bool)> onIRQChange;

  std::string snapshotKind() const override { return device_->snapshotKind(); }
  void snapshotQuiesce() override { device_->snapshotQuiesce(); }
  void snapshotSave(StateWriter& writer) override { device_->snapshotSave(writer); }
  void snapshotRestore(StateReader& reader, uint32_t version) override {
    device_->snapshotRestore(reader, version);
  }
  void snapshotResumed() override { device_->snapshotResumed(); }

 private:
  explicit VirtioNet(uint64_t base, uint32_t spi, std::shared_ptr<VirtioNetPCI> device)
      : VirtioMMIOWindow(base, spi, *device->mmioTransport()), device_(std::move(device)) {}

  const std::shared_ptr<VirtioNetPCI> device_;
};

}  // namespace davoz
