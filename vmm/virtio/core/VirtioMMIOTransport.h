#pragma once
// The virtio-mmio transport (version 2) shared by every virtio-mmio device: the 512-byte
// register file with its identification, feature negotiation, queue set-up, interrupt status
// and acknowledge, device status and the window onto the device's configuration. It keeps the
// queue states (each queue's size, ring addresses and position) and activates the device when the
// driver brings it up (enables a queue, notifies one or sets DRIVER_OK, whichever comes first),
// handing it guest memory, the queues and its interrupt; queue processing belongs to the device
// from then on, and a reset deactivates it.
//
// Locking: the transport uses the owning device's lock for all of its state. read and write
// take it themselves; everything else expects the caller to hold it. The device and the
// interrupt line are called with it held and must not take it again.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmm/machine/IRQLine.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/core/VirtioDevice.h"
#include "vmm/virtio/core/VirtioMMIO.h"

namespace davoz {

class VirtioMMIOTransport : public VirtioTransport {
 public:
  // The driver's features are put to the device's acceptFeatures when it sets FEATURES_OK;
  // refused, the bit does not stick and the driver reads it back clear (virtio 1.2, 3.1.1).
  struct Options {
    uint32_t deviceID = 0;
    uint32_t vendorID = 0;
    uint32_t maxQueueSize = 256;
    int numQueues = 1;
    // Each queue's size before the driver writes one and after a reset (VirtioDeviceShape).
    std::vector<uint32_t> queueSizes;
    // A device with one queue whose queue answers QueueReady and takes its ring addresses
    // whatever QueueSel holds, and keeps its position when disabled (as the block disk always
    // has).
    bool oneQueueAnySelect = false;
    // Whether a QueueReady write of 0 keeps the queue's consumption position; otherwise every
    // QueueReady write starts the queue over.
    bool disableKeepsPosition = false;
    // What a device is on virtio-mmio alone where it differs from its other bus: what
    // DeviceFeatures reads for the selects from 2 on (the device's words otherwise),
    std::optional<uint32_t> featureWordsPast64;
    // the configuration cut to this many bytes,
    std::optional<int> configSize;
    // queues that start, and come back from a reset, with no size until the driver writes
    // QueueNum (otherwise the device's reset sizes them),
    bool queuesStartEmpty = false;
    // and the name the record goes by in error texts (recordName()).
    std::string recordName;
  };

  // What the transport keeps besides the queues; devices save it in their own suspend records.
  struct Registers {
    uint32_t status = 0;
    uint32_t deviceFeaturesSel = 0;
    uint32_t driverFeaturesSel = 0;
    uint32_t queueSel = 0;
    uint32_t interruptStatus = 0;
    std::array<uint32_t, 2> driverFeatures{};
    bool operator==(const Registers&) const = default;
  };

  // `interruptLine` is the device's SPI; `memory` is handed to the device at activation. Binds
  // `device` to this transport; the device holds the transport.
  VirtioMMIOTransport(std::mutex& lock, Options options, VirtioDevice& device, IRQLine interruptLine,
                      GuestMemory& memory);
  VirtioMMIOTransport(const VirtioMMIOTransport&) = delete;
  VirtioMMIOTransport& operator=(const VirtioMMIOTransport&) = delete;

  uint64_t read(uint64_t offset, int size);
  void write(uint64_t offset, int size, uint64_t value);

  // The registers and every queue as one record, for devices that have no older record of
  // their own. Both take the lock; restore checks the whole record before it changes anything.
  void snapshotSave(StateWriter& writer);
  void snapshotRestore(StateReader& reader);

  // Lock held from here on.
  uint32_t status() const override { return regs_.status; }
  // The driver's 64 feature bits as written (not only once FEATURES_OK is set).
  uint64_t driverFeatures() const override {
    return uint64_t{regs_.driverFeatures[1]} << 32 | regs_.driverFeatures[0];
  }
  // The used-buffer interrupt; `queue` is unused on this transport (one line per device).
  void signalQueue(int queue = 0) override;
  void signalConfigChange() override;
  bool irqLevel() const override { return regs_.interruptStatus != 0; }
  std::string recordName() const override { return options_.recordName; }
  // Raises the line again when an interrupt is pending (after a restore).
  void reassertInterrupt();
  Registers& registers() { return regs_; }
  const Registers& registers() const { return regs_; }
  const Options& options() const { return options_; }
  // The device's lock, which the transport uses (held by nobody when asked for).
  std::mutex& lock() const { return lock_; }
  // The queue states; their number is fixed.
  std::vector<VirtQueueState>& queues() { return queues_; }
  const std::vector<VirtQueueState>& queues() const { return queues_; }
  GuestMemory& memory() const { return memory_; }
  // After a record was put into the registers and queues: the device is active when the record's
  // driver had brought it up (DRIVER_OK or an enabled queue).
  void restored();

 private:
  VirtQueueState* selectedQueue();
  void raise(uint32_t bit);
  void reset();
  void emptyQueuesIfAsked();
  void activate();

  std::mutex& lock_;
  const Options options_;
  VirtioDevice& device_;
  const IRQLine interruptLine_;
  GuestMemory& memory_;
  Registers regs_;
  std::vector<VirtQueueState> queues_;
};

}  // namespace davoz
