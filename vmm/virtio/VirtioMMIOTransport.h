#pragma once
// The virtio-mmio transport (version 2) shared by every virtio-mmio device: the 512-byte
// register file with its identification, feature negotiation, queue set-up, interrupt status
// and acknowledge, device status and the window onto the device's configuration. Queue
// processing belongs to the device (its VirtioMMIOBackend); the transport only keeps each
// queue's size and ring addresses in the device's VirtQueueState.
//
// Locking: the transport uses the owning device's lock for all of its state. read and write
// take it themselves; everything else expects the caller to hold it. The backend and the
// interrupt line are called with it held and must not take it again.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/VirtQueue.h"
#include "vmm/virtio/VirtioMMIO.h"

namespace davoz {

// What the transport needs of its device. Called only with the device's lock held. The
// signatures match VirtioPCIBackend, so a device can serve both transports with one set of
// members.
class VirtioMMIOBackend {
 public:
  virtual ~VirtioMMIOBackend() = default;
  // A fixed number of queues; the transport never resizes the vector.
  virtual std::vector<VirtQueueState>& queues() = 0;
  // 32 bits of the device's feature set, word `select`.
  virtual uint32_t deviceFeatureWord(uint32_t select) = 0;
  virtual std::vector<uint8_t> configBytes() = 0;
  // A guest write into the configuration window; offset relative to its start.
  virtual void writeConfig(int offset, int size, uint64_t value) = 0;
  // The value written to QueueNotify, unchecked: it may name no queue or a disabled one.
  virtual void notifyQueue(int queue) = 0;
  // The driver wrote status 0: device state back to its initial values. The transport has
  // already cleared the queues, interrupt status and driver features.
  virtual void resetDevice() = 0;
  // QueueReady was written for queue `queue` (which exists).
  virtual void queueReadyWritten(int /*queue*/) {}
};

class VirtioMMIOTransport {
 public:
  // Device status bits (virtio 1.2, 2.1).
  static constexpr uint32_t ACKNOWLEDGE = 1, DRIVER = 2, DRIVER_OK = 4, FEATURES_OK = 8;

  struct Options {
    uint32_t deviceID = 0;
    uint32_t vendorID = 0;
    uint32_t maxQueueSize = 256;
    // Accepts or refuses the driver's features when it sets FEATURES_OK; refused, the bit
    // does not stick and the driver reads it back clear (virtio 1.2, 3.1.1). Unset: accept.
    std::function<bool(uint64_t)> acceptFeatures;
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

  // `interruptLine` sets the level of the device's SPI.
  VirtioMMIOTransport(std::mutex& lock, Options options, VirtioMMIOBackend& backend,
                      std::function<void(bool)> interruptLine);
  VirtioMMIOTransport(const VirtioMMIOTransport&) = delete;
  VirtioMMIOTransport& operator=(const VirtioMMIOTransport&) = delete;

  uint64_t read(uint64_t offset, int size);
  void write(uint64_t offset, int size, uint64_t value);

  // The registers and every queue as one record, for devices that have no older record of
  // their own. Both take the lock; restore checks the whole record before it changes anything.
  void snapshotSave(StateWriter& writer);
  void snapshotRestore(StateReader& reader);

  // Lock held from here on.
  uint32_t status() const { return regs_.status; }
  // The driver's 64 feature bits as written (not only once FEATURES_OK is set).
  uint64_t driverFeatures() const {
    return uint64_t{regs_.driverFeatures[1]} << 32 | regs_.driverFeatures[0];
  }
  // The used-buffer interrupt; `queue` is unused on this transport (one line per device).
  void signalQueue(int queue = 0);
  void signalConfigChange();
  bool irqLevel() const { return regs_.interruptStatus != 0; }
  // Raises the line again when an interrupt is pending (after a restore).
  void reassertInterrupt();
  Registers& registers() { return regs_; }
  const Registers& registers() const { return regs_; }

 private:
  VirtQueueState* selectedQueue();
  void raise(uint32_t bit);
  void reset();

  std::mutex& lock_;
  const Options options_;
  VirtioMMIOBackend& backend_;
  const std::function<void(bool)> interruptLine_;
  Registers regs_;
};

}  // namespace davoz
