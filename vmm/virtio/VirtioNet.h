#pragma once
// The virtio network card: a VirtioNetCore behind either transport. On PCI (the UEFI machine,
// carried by a VirtioPCIWindow) it is the virtio 1.x network function with a 16-byte read-only
// configuration and its "virtio-net" suspend section; on virtio-mmio (the directly booted Linux
// machine, reached through the bus window VirtioMMIOWindow) it has an 8-byte configuration
// (address and link status) and its own "virtio-net-mmio" record. Offers VERSION_1, MAC and STATUS only; two queues of at most 256
// entries.
//
// Threading: the engine's lock is also the transport's lock. The transport calls the
// VirtioDevice members with it held; setLinkUp, isLinkUp, negotiatedFeatures and the
// snapshot calls take it themselves. The interrupt line and MSI-X delivery run with it held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/VirtioNetCore.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz {

class VirtioNet : public VirtioDevice,
                     public NetworkLinkControl,
                     public Snapshotable {
 public:
  static constexpr uint64_t featureMAC = 0x20;
  static constexpr uint64_t featureStatus = 0x10000;
  static constexpr uint64_t featureVersion1 = 0x1'0000'0000;
  static constexpr uint64_t deviceFeatures = featureMAC | featureStatus | featureVersion1;
  static constexpr uint16_t noVector = 0xFFFF;
  static constexpr uint32_t maxQueueSize = 256;
  static constexpr int configSize = 16;
  // On virtio-mmio.
  static constexpr int mmioConfigSize = 8;
  static constexpr uint32_t mmioDeviceID = 1;
  static constexpr uint32_t mmioVendorID = 0x56484F4D;
  // MAC (bit 5) and STATUS (bit 16) in word 0; VERSION_1 in every other word.
  static constexpr uint32_t mmioFeaturesWord0 = 0x0001'0020;
  static constexpr uint32_t mmioFeaturesOtherWords = 0x0000'0001;

  // `mac` must be 6 bytes; `backendFD` is the back end's socket, one Ethernet frame per
  // datagram, and stays owned by the caller. The card goes on the bus in a VirtioPCIWindow; with
  // `msix` that function has three MSI-X vectors, otherwise INTx only.
  static std::shared_ptr<VirtioNet> make(std::vector<uint8_t> mac, int backendFD,
                                            GuestMemory& memory, bool msix);
  // The same card on the virtio-mmio transport; a VirtioMMIOWindow carries it on the bus.
  static std::shared_ptr<VirtioNet> makeMMIO(std::vector<uint8_t> mac, int backendFD,
                                                GuestMemory& memory, IRQLine line = {});

  // The mmio transport of a makeMMIO card; nullptr on PCI.
  VirtioMMIOTransport* mmioTransport() const { return mmio_.get(); }

  // The receive thread delivers into guest memory, so it ends (and is joined) with the card.
  ~VirtioNet() override { core_->stop(); }
  // Starts the receive thread; stop() ends it and waits for it.
  void start() { VirtioNetCore::start(core_); }
  void stop() { core_->stop(); }

  const std::vector<uint8_t>& mac() const { return mac_; }
  const std::shared_ptr<VirtioNetCore>& core() const { return core_; }

  // The driver's features once it set FEATURES_OK, otherwise 0.
  uint64_t negotiatedFeatures() const;

  // "aa:bb:cc:dd:ee:ff" or with "-"; nothing for anything else.
  static std::optional<std::vector<uint8_t>> parseMAC(const std::string& text);
  // Lower-case hex bytes joined by ":".
  static std::string macText(const std::vector<uint8_t>& mac);
  // 02:48:56 and the low three bytes of the seed's 32-bit FNV-1a hash; 02:48:56:00:00:01
  // without a seed.
  static std::vector<uint8_t> defaultMAC(const std::optional<std::string>& seed);

  // What the VirtioPCIWindow of a make card is made of, and the transport it gives the card.
  VirtioPCIShape pciShape() const;
  void attachPCITransport(std::shared_ptr<VirtioPCITransport> transport);

  // VirtioDevice (lock held)
  uint64_t offeredFeatures() const override { return deviceFeatures; }
  uint32_t offeredFeatureWord(uint32_t select) const override;
  std::vector<VirtQueueState>& queues() override { return core_->q; }
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int, int, uint64_t) override {}
  void notifyQueue(int queue) override;
  void resetDevice() override;

  // NetworkLinkControl
  void setLinkUp(bool up) override;
  bool isLinkUp() const override;

  // Snapshotable
  std::string snapshotKind() const override { return mmio_ ? "virtio-net-mmio" : "virtio-net"; }
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

 private:
  VirtioNet(std::vector<uint8_t> mac, int backendFD, GuestMemory& memory);
  static std::shared_ptr<VirtioNet> finish(std::shared_ptr<VirtioNet> device);
  static std::vector<VirtQueueState> freshQueues();
  void saveMMIOLocked(StateWriter& writer);
  void restoreMMIO(StateReader& reader);

  const std::vector<uint8_t> mac_;
  std::shared_ptr<VirtioNetCore> core_;
  bool linkUp_ = true;
  bool msix_ = false;
  std::shared_ptr<VirtioPCITransport> pci_;  // on PCI, once a window carries the card
  uint8_t generationsBeforeBus_ = 0;          // link changes before that, counted then
  std::unique_ptr<VirtioMMIOTransport> mmio_;
};

}  // namespace davoz
