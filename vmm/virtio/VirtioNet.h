#pragma once
// The virtio network card (device type 1): a VirtioNetCore with a 16-byte read-only
// configuration (address, link status, one queue pair, MTU 1500) and its "virtio-net" suspend
// record, the address. Offers VERSION_1, MAC and STATUS only; two queues of at most 256 entries.
//
// The card does not know its bus: a transport window carries it (a VirtioPCIWindow on the UEFI
// machine, a VirtioMMIOWindow on the directly booted Linux machine), owns the registers and keeps
// their record beside the card's, as the board's placement says (virtioNetOnPCI,
// virtioNetOnMMIO).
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
#include "vmm/virtio/core/VirtioDevice.h"
#include "vmm/virtio/core/VirtioRecordPieces.h"

namespace davoz {

class VirtioNet : public VirtioDevice,
                     public NetworkLinkControl,
                     public Snapshotable,
                     public VirtioRecordPieces {
 public:
  static constexpr uint64_t featureMAC = 0x20;
  static constexpr uint64_t featureStatus = 0x10000;
  static constexpr uint64_t featureVersion1 = 0x1'0000'0000;
  static constexpr uint64_t deviceFeatures = featureMAC | featureStatus | featureVersion1;
  static constexpr uint32_t maxQueueSize = 256;
  static constexpr int configSize = 16;
  static constexpr uint16_t deviceType = 1;

  // `mac` must be 6 bytes; `backendFD` is the back end's socket, one Ethernet frame per
  // datagram, and stays owned by the caller. A transport window puts the card on its bus.
  static std::shared_ptr<VirtioNet> create(std::vector<uint8_t> mac, int backendFD);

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

  // What the card tells any transport; takes the lock.
  VirtioDeviceShape virtioShape() const;

  // VirtioDevice (lock held)
  uint64_t offeredFeatures() const override { return deviceFeatures; }
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int, int, uint64_t) override {}
  void notifyQueue(int queue) override;
  void resetDevice() override {}

  // NetworkLinkControl
  void setLinkUp(bool up) override;
  bool isLinkUp() const override;

  // Snapshotable
  std::string snapshotKind() const override { return "virtio-net"; }
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  // VirtioRecordPieces: one piece, the card's own record, for a record the registers follow.
  int recordPieces() const override { return 1; }
  void saveRecordPieceLocked(int, StateWriter& writer) override { snapshotSave(writer); }
  void restoreRecordPieceLocked(int, StateReader& reader) override {
    snapshotRestore(reader, snapshotVersion());
  }

 private:
  VirtioNet(std::vector<uint8_t> mac, int backendFD);
  // The receive thread and the transmit path reach what the activation handed over through the
  // core.
  void onActivated(bool restored) override;
  void onDeactivated() override { core_->active = false; }

  const std::vector<uint8_t> mac_;
  std::shared_ptr<VirtioNetCore> core_;
  bool linkUp_ = true;
  uint8_t changesBeforeBus_ = 0;  // link changes before a transport carried the card
};

}  // namespace davoz
