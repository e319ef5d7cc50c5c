#pragma once
// The one interface a virtio device offers its transport. VirtioPCITransport and
// VirtioMMIOTransport own the registers and the queue states and call these members, always with
// the device's lock held (implementations must not take it again). A transport binds itself to
// its device when it is wired, so the device reads the driver's status and features through one
// VirtioTransport whichever bus it is on. When the driver brings the device up (enables a queue,
// notifies one or sets DRIVER_OK, whichever comes first) the transport activates it: it hands it
// guest memory, the queues and its interrupts (a VirtioActivation), and the device walks the
// queues with VirtQueue from then on. A reset deactivates it; a restore of a running device
// activates it again.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vmm/virtio/core/VirtQueueState.h"
#include "vmm/virtio/core/VirtioTransport.h"

namespace davoz {

class GuestMemory;

// What a transport hands its device at activation. The queue states are the transport's; their
// number never changes.
struct VirtioActivation {
  GuestMemory& memory;
  std::span<VirtQueueState> queues;
  VirtioInterrupt& interrupt;
};

// What a device that does not know its bus tells any transport: its lock (the transport guards
// its registers with it), virtio device type, queue count and size and configuration size.
struct VirtioDeviceShape {
  std::mutex* lock = nullptr;
  uint16_t deviceType = 0;
  int numQueues = 1;
  uint32_t maxQueueSize = 256;
  // The size each queue has before the driver writes one, and again after a reset; queues past
  // the list have none (0).
  std::vector<uint32_t> queueSizes;
  int configSize = 0;
  // A host region the device lets the guest map (virtio shared memory, 1.2 2.10); none when its
  // size is 0. The transport says where it put it (sharedMemoryPlaced).
  struct SharedMemory {
    uint64_t size = 0;
    bool above4G = false;  // may sit above 4 GiB (a 64-bit region)
    uint8_t id = 0;        // shmid
  };
  SharedMemory sharedMemory;
  // Queue `queue` as it starts, and comes back at a reset, with the size `queueSizes` gives it.
  static VirtQueueState startQueue(const std::vector<uint32_t>& queueSizes, size_t queue) {
    VirtQueueState q;
    q.num = queue < queueSizes.size() ? queueSizes[queue] : 0;
    return q;
  }
  // Configuration changes the device made before a transport carried it; a transport with a
  // configuration generation starts it there.
  uint8_t configChangesBefore = 0;
};

class VirtioDevice {
 public:
  static constexpr uint64_t featureVersion1 = 1ull << 32;

  virtual ~VirtioDevice() = default;

  // The 64 feature bits the device offers.
  virtual uint64_t offeredFeatures() const = 0;
  // Word `select` of them as the driver reads it; the default gives 0 past bit 63.
  virtual uint32_t offeredFeatureWord(uint32_t select) const {
    return select < 2 ? static_cast<uint32_t>(offeredFeatures() >> (32 * select)) : 0;
  }
  // Asked when the driver sets FEATURES_OK; refused, the bit does not stick.
  virtual bool acceptFeatures(uint64_t /*driverFeatures*/) const { return true; }

  virtual std::vector<uint8_t> configBytes() = 0;
  // A guest write into the device configuration; offset relative to its start.
  virtual void writeConfig(int offset, int size, uint64_t value) = 0;
  // The queue index the driver notified, unchecked: it may name no queue or a disabled one. The
  // device is active by then.
  virtual void notifyQueue(int queue) = 0;
  // The driver wrote status 0: device state back to its initial values.
  virtual void resetDevice() = 0;
  // The driver enabled or disabled queue `queue` (which exists).
  virtual void queueReadyWritten(int /*queue*/) {}
  // Where the guest reaches the shared-memory region now; nothing while it cannot (not decoded).
  virtual void sharedMemoryPlaced(std::optional<uint64_t> /*guestAddress*/) {}

  // The transport the device is on; nullptr until one is wired.
  VirtioTransport* boundTransport() const { return bound_; }
  void bindTransport(VirtioTransport* transport) { bound_ = transport; }
  // A device that does not know its bus holds its transport (as this interface only), so that
  // the transport outlives the device's own threads; the transport holds the device weakly.
  void holdTransport(std::shared_ptr<VirtioTransport> transport) { held_ = std::move(transport); }
  // Called by the transport, lock held. It activates the device when the driver brings it up
  // (the first queue it enables or notifies, or DRIVER_OK), and when a record of a running device
  // is restored (`restored`: the device's own state is its record's); it deactivates it when the
  // driver resets it.
  void activate(const VirtioActivation& activation, bool restored = false) {
    memory_ = &activation.memory;
    queues_ = activation.queues;
    interrupt_ = &activation.interrupt;
    active_ = true;
    onActivated(restored);
  }
  void deactivate() {
    active_ = false;
    onDeactivated();
  }
  // After a record went into the transport's registers and queues: active when the record's driver
  // had brought the device up (DRIVER_OK in `status`, or a queue ready), otherwise not.
  void followRestoredRecord(const VirtioActivation& activation, uint32_t status) {
    const bool up = (status & VirtioTransport::DRIVER_OK) ||
                    std::any_of(activation.queues.begin(), activation.queues.end(),
                                [](const VirtQueueState& q) { return q.ready; });
    if (up && !active_) activate(activation, true);
    if (!up && active_) deactivate();
  }
  // Whether the device holds what an activation hands over and was not reset since.
  bool activated() const { return active_; }
  // The driver set DRIVER_OK on the bound transport.
  bool driverActive() const { return bound_ && bound_->driverOK(); }

 protected:
  // Told at the end of activate() and deactivate(), lock held: work that waited for the driver
  // can start (not after a restore, whose record holds where the device was).
  virtual void onActivated(bool /*restored*/) {}
  virtual void onDeactivated() {}
  // What the last activation handed over; nothing before the first. They stay valid after a
  // reset, for work that finishes later (whose queues then read not ready).
  GuestMemory* memory() const { return memory_; }
  VirtQueueState* queueState(int queue) const {
    return queue >= 0 && static_cast<size_t>(queue) < queues_.size() ? &queues_[static_cast<size_t>(queue)] : nullptr;
  }
  std::span<VirtQueueState> queueStates() const { return queues_; }
  VirtioInterrupt* interrupt() const { return interrupt_; }

 private:
  VirtioTransport* bound_ = nullptr;
  std::shared_ptr<VirtioTransport> held_;
  GuestMemory* memory_ = nullptr;
  std::span<VirtQueueState> queues_;
  VirtioInterrupt* interrupt_ = nullptr;
  bool active_ = false;
};

}  // namespace davoz
