#pragma once
// The virtio-mmio network card of the directly booted Linux machine: the shared
// VirtioMMIOTransport over a VirtioNetCore, an 8-byte configuration (address and link status) and
// its suspend payload.
//
// Threading: every register access, link change and snapshot call takes core->lock, which also
// guards the registers here. onIRQChange is called with that lock held and must not call back
// into the device.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/VirtioMMIODevice.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"
#include "vmm/virtio/VirtioNetCore.h"

namespace davoz {

class VirtioNet : public VirtioMMIODevice,
                  public VirtioDevice,
                  public NetworkLinkControl,
                  public Snapshotable {
 public:
  static constexpr uint32_t maxQueue = 256;
  static constexpr size_t hdrLen = VirtioNetCore::hdrLen;
  static constexpr uint32_t deviceID = 1;
  static constexpr uint32_t vendorID = 0x56484F4D;
  // MAC (bit 5) and STATUS (bit 16) in word 0; VERSION_1 in every other word.
  static constexpr uint32_t featuresWord0 = 0x0001'0020;
  static constexpr uint32_t featuresOtherWords = 0x0000'0001;

  // `mac` must be 6 bytes. `backendFD` stays owned by the caller.
  static std::shared_ptr<VirtioNet> make(uint64_t base, uint32_t spi, std::vector<uint8_t> mac,
                                         int backendFD, GuestMemory& memory);

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return 512; }
  uint32_t spi() const override { return spi_; }
  const std::vector<uint8_t>& mac() const { return mac_; }
  const std::shared_ptr<VirtioNetCore>& core() const { return core_; }

  // The receive thread delivers into guest memory, so it ends (and is joined) with the card.
  ~VirtioNet() override { core_->stop(); }
  void start() { VirtioNetCore::start(core_); }
  void stop() { core_->stop(); }

  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;

  void setLinkUp(bool up) override;
  bool isLinkUp() const override;

  // Set by the creator before the guest runs.
  std::function<void(bool)> onIRQChange;

  std::string snapshotKind() const override { return "virtio-net-mmio"; }
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  // VirtioDevice (lock held).
  std::vector<VirtQueueState>& queues() override { return core_->q; }
  uint64_t offeredFeatures() const override {
    return uint64_t{featuresOtherWords} << 32 | featuresWord0;
  }
  uint32_t offeredFeatureWord(uint32_t select) const override {
    return select == 0 ? featuresWord0 : featuresOtherWords;
  }
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int, int, uint64_t) override {}  // read-only
  void notifyQueue(int queue) override;
  void resetDevice() override {}

 private:
  VirtioNet(uint64_t base, uint32_t spi, std::vector<uint8_t> mac, int backendFD,
            GuestMemory& memory);

  const uint64_t base_;
  const uint32_t spi_;
  const std::vector<uint8_t> mac_;
  std::shared_ptr<VirtioNetCore> core_;
  VirtioMMIOTransport transport_;  // on core_->lock
  bool linkUp_ = true;
};

}  // namespace davoz
