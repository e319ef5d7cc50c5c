#pragma once
// The register work of the virtio 1.x modern PCI transport (VirtioPCIWindow): the vendor capability
// list, common configuration with feature and status negotiation, ISR, device configuration and
// notify regions, MSI-X with INTx fallback, and the transport's part of the device's suspend
// payload. It keeps the queue states and activates the device when the driver brings it up
// (enables a queue, notifies one or sets DRIVER_OK, whichever comes first), handing it guest
// memory, the queues and its interrupts; queue processing belongs to the device (VirtQueue) from
// then on, and a reset deactivates it.
//
// Locking: the transport uses the owning device's lock for all of its state. barRead/barWrite
// and snapshotSave/snapshotRestore take it themselves; signalQueue, signalConfigChange and the
// state accessors expect the caller to hold it. The device (its VirtioDevice members) and the INTx line are
// called with it held. The INTx line leads to the host bridge's lock and MSI-X delivery to the
// capability's lock, both taken after it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Log.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/pci/PCIInterrupts.h"
#include "vmm/virtio/core/VirtioDevice.h"
#include "vmm/virtio/core/VirtioPCILayout.h"

namespace davoz {


// The virtio vendor-specific capability. Its only mutable state (the PCI configuration access
// window) changes through configuration writes, under the host bridge's lock.
class VirtioPCICap : public PCICapability, public SnapshotableCapability {
 public:
  enum Type : uint8_t { common = 1, notify = 2, isr = 3, device = 4, pciCfg = 5 };
  VirtioPCICap(uint8_t cfgType, uint8_t bar, uint32_t offset, uint32_t regionLength,
               std::optional<uint32_t> notifyMultiplier = std::nullopt)
      : cfgType_(cfgType), bar_(bar), offset_(offset), regionLength_(regionLength),
        notifyMultiplier_(notifyMultiplier) {}

  uint8_t capID() const override { return 0x09; }
  int length() const override { return notifyMultiplier_ || cfgType_ == pciCfg ? 20 : 16; }
  uint32_t configRead32(int offset) override;
  void configWrite32(int offset, uint32_t value) override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader) override;

  uint8_t cfgType() const { return cfgType_; }

 private:
  uint8_t cfgType_;
  uint8_t bar_;
  uint32_t offset_;
  uint32_t regionLength_;
  std::optional<uint32_t> notifyMultiplier_;
  uint8_t winBar_ = 0;
  uint32_t winOffset_ = 0;
  uint32_t winLength_ = 0;
};

class VirtioPCITransport : public VirtioTransport {
 public:
  static constexpr uint64_t featureVersion1 = VirtioDevice::featureVersion1;
  static constexpr uint16_t noVector = 0xFFFF;

  struct Options {
    int numQueues = 1;
    uint32_t maxQueueSize = 256;
    // Each queue's size before the driver writes one and after a reset (VirtioDeviceShape).
    std::vector<uint32_t> queueSizes;
    int configSize = 0;
    int msixVectors = 0;
    bool noMSIX = false;
    VirtioPCILayout layout = VirtioPCILayout::compact;
    int extraBAR = 0;
    uint32_t extraBARSize = 0;
    bool extraBAR64 = false;
    std::shared_ptr<PCICapability> extraCapability;
  };

  // `lock` is the owning device's lock and must outlive the transport; `memory` is handed to the
  // device at activation. `interrupts`: the slot's INTx line and the MSI-X target. Broken limits
  // stop the process.
  VirtioPCITransport(std::mutex& lock, GuestMemory& memory, const Options& options, PCIInterrupts interrupts = {});

  // The BAR sizes and the registers' BAR a transport made with `options` has.
  static PCIBars barSizesFor(const Options& options);
  static int regsBARFor(VirtioPCILayout layout) { return layout == VirtioPCILayout::compact ? 0 : 4; }

  // Fixed at creation; readable without the lock.
  const PCIBars& barSizes() const { return barSizes_; }
  const std::set<int>& prefetchable64BitBARs() const { return bar64_; }
  const std::vector<std::shared_ptr<PCICapability>>& capabilities() const { return caps_; }
  const std::shared_ptr<MSIXCapability>& msix() const { return msix_; }
  VirtioPCILayout layout() const { return layout_; }
  int regsBAR() const { return regsBAR_; }
  int numQueues() const { return numQueues_; }
  uint32_t maxQueueSize() const { return maxQueueSize_; }

  // The device's BAR handlers; take the lock (the caller must not hold it).
  uint64_t barRead(int bar, uint64_t offset, int size);
  void barWrite(int bar, uint64_t offset, int size, uint64_t value);

  // Raise a queue's used-buffer or the configuration-change interrupt; the caller holds the lock.
  void signalQueue(int queue) override;
  void signalConfigChange() override;

  // State the device reads or changes under the lock.
  uint32_t status() const override { return status_; }
  uint64_t driverFeatures() const override { return driverFeatures_; }
  uint8_t configGeneration() const { return configGeneration_; }
  void incrementConfigGeneration() { ++configGeneration_; }
  bool configurationChanged() override {
    incrementConfigGeneration();
    return true;
  }
  bool irqLevel() const override { return irqLevel_; }
  bool messageInterrupts() const override { return msix_ && msix_->enabled(); }
  uint8_t isr() const { return isr_; }
  // The queue states; their number is fixed.
  std::vector<VirtQueueState>& queues() { return queues_; }
  const std::vector<VirtQueueState>& queues() const { return queues_; }

  // Wired once by the window, before the guest runs.
  // Binds the device to this transport; the device keeps the transport, so it is held weakly.
  void setDevice(const std::shared_ptr<VirtioDevice>& device) {
    device->bindTransport(this);
    device_ = device;
  }
  // The INTx line; a device raises it again after a restore.
  const IRQLine& intx() const { return intx_; }
  void setTraceTag(std::optional<base::LogTag> tag) { traceTag_ = tag; }
  // One line under the trace tag on standard error while one is set; nothing otherwise.
  void trace(const std::string& message) const;
  void traceLine(const std::string& message) const override { trace(message); }

  // The transport record of the device's payload; both take the lock.
  void snapshotSave(StateWriter& writer);
  void snapshotRestore(StateReader& reader);

 private:
  static constexpr int kCommonSize = 56;
  std::vector<uint8_t> commonImageLocked(VirtioDevice* device) const;
  void commonWriteLocked(uint64_t x, int size, uint64_t value);
  void statusWriteLocked(uint8_t value);
  void raiseLocked(uint8_t isrBit, uint16_t vector);
  void activate(VirtioDevice& device);

  std::mutex& lock_;
  GuestMemory& memory_;
  const IRQLine intx_;
  std::weak_ptr<VirtioDevice> device_;
  const int numQueues_;
  const uint32_t maxQueueSize_;
  const int deviceConfigLength_;
  std::shared_ptr<MSIXCapability> msix_;
  PCIBars barSizes_{};
  std::set<int> bar64_;
  std::vector<std::shared_ptr<PCICapability>> caps_;
  uint8_t status_ = 0;
  uint32_t devFeatSel_ = 0;
  uint32_t drvFeatSel_ = 0;
  uint64_t driverFeatures_ = 0;
  uint16_t queueSel_ = 0;
  uint16_t msixConfig_ = noVector;
  std::vector<uint16_t> queueVector_;
  const std::vector<uint32_t> queueSizes_;
  std::vector<VirtQueueState> queues_;
  uint8_t isr_ = 0;
  bool irqLevel_ = false;
  uint8_t configGeneration_ = 0;
  std::optional<base::LogTag> traceTag_;
  const VirtioPCILayout layout_;
  int regsBAR_ = 0;
  uint64_t commonRegion_ = 0, isrRegion_ = 0, deviceRegion_ = 0, notifyRegion_ = 0;
  bool isrWithMSIX_ = false;
};

}  // namespace davoz
