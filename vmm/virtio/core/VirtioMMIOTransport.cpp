/*
 * Implements the register window through which a driver sets up and runs a virtio device over
 * MMIO. Guest reads and writes take the device's lock, then go either to the device's
 * configuration space or to the registers and the queue picked by the queue selector. Enabling a
 * queue, notifying one or setting DRIVER_OK activates the device if it is not active yet, and
 * writing status 0 resets it. The device signals back by setting interrupt status bits, which hold
 * the interrupt line high until the driver acknowledges them. Suspend records carry the registers
 * and queues, and restoring one brings the device's activation in line with them.
 */
#include "vmm/virtio/core/VirtioMMIOTransport.h"

#include <algorithm>
#include <utility>

#include "vmm/snapshot/SuspendError.h"

namespace davoz {

using namespace virtiommio;

VirtioMMIOTransport::VirtioMMIOTransport(std::mutex& lock, Options options,
                                         VirtioDevice& device, IRQLine interruptLine, GuestMemory& memory)
    : lock_(lock), options_(std::move(options)), device_(device),
      interruptLine_(std::move(interruptLine)), memory_(memory) {
  // A negative queue count is treated as 0.
  const size_t count = static_cast<size_t>(std::max(options_.numQueues, 0));
  for (size_t i = 0; i < count; ++i) queues_.push_back(VirtioDeviceShape::startQueue(options_.queueSizes, i));
  device_.bindTransport(this);
  emptyQueuesIfAsked();
}

// With this option set, queues have size 0 at construction and after a reset, whatever queueSizes
// says.
void VirtioMMIOTransport::emptyQueuesIfAsked() {
  if (!options_.queuesStartEmpty) return;
  for (auto& q : queues_) q = VirtQueueState{};
}

// The selector is stored unchecked when the driver writes it, so the range check happens here at
// each use. With 2 queues, selector 2 yields nullptr.
VirtQueueState* VirtioMMIOTransport::selectedQueue() {
  return regs_.queueSel < queues_.size() ? &queues_[regs_.queueSel] : nullptr;
}

// The lock must be held. The device receives a span over queues_, not a copy, so later register
// writes to a queue are visible to it and the vector must not be reallocated.
void VirtioMMIOTransport::activate() {
  device_.activate({.memory = memory_, .queues = queues_, .interrupt = *this});
}

void VirtioMMIOTransport::restored() {
  device_.followRestoredRecord({.memory = memory_, .queues = queues_, .interrupt = *this}, regs_.status);
}

uint64_t VirtioMMIOTransport::read(uint64_t offset, int size) {
  std::lock_guard guard(lock_);
  if (offset >= Config) {
    std::vector<uint8_t> config = device_.configBytes();
    // Cuts the image to the configured size; readConfig gives 0 past the end. With a limit of 8, a
    // 12-byte image reads as 0 from relative offset 8 on.
    if (options_.configSize && config.size() > static_cast<size_t>(*options_.configSize)) {
      config.resize(static_cast<size_t>(*options_.configSize));
    }
    return readConfig(config, offset - Config, size);
  }
  if (options_.oneQueueAnySelect && offset == QueueReady) return queues_.at(0).ready ? 1 : 0;
  const VirtQueueState* q = selectedQueue();
  switch (offset) {
    case MagicValue: return magic;
    case Version: return version;
    case DeviceID: return options_.deviceID;
    case VendorID: return options_.vendorID;
    case DeviceFeatures:
      if (regs_.deviceFeaturesSel >= 2 && options_.featureWordsPast64) return *options_.featureWordsPast64;
      return device_.offeredFeatureWord(regs_.deviceFeaturesSel);
    // 0 tells the driver the queue does not exist (virtio 1.2, 4.2.2.1).
    case QueueNumMax: return q ? options_.maxQueueSize : 0;
    case QueueReady: return q && q->ready ? 1 : 0;
    case InterruptStatus: return regs_.interruptStatus;
    case Status: return regs_.status;
    // No shared memory regions: a length of all ones says the selected region does not exist.
    case SHMLenLow:
    case SHMLenHigh: return 0xFFFF'FFFF;
    default: return 0;  // write-only registers and holes read 0; the generation stays 0
  }
}

void VirtioMMIOTransport::write(uint64_t offset, int size, uint64_t value) {
  std::lock_guard guard(lock_);
  if (offset >= Config) {
    // The bound keeps the relative offset small enough for the cast to int; writes beyond it are
    // dropped.
    if (offset - Config < windowSize) device_.writeConfig(static_cast<int>(offset - Config), size, value);
    return;
  }
  const auto v = static_cast<uint32_t>(value);
  // In this mode ring addresses land in queue 0 whatever the selector holds. at(0) throws if there
  // is no queue, so the option needs at least one.
  if (options_.oneQueueAnySelect) {
    VirtQueueState& only = queues_.at(0);
    if (writeRingAddress(&only, offset, v)) return;
    // Only enabling the queue starts it over.
    if (offset == QueueReady && regs_.queueSel == 0 && !(v & 1)) {
      only.ready = false;
      return;
    }
  }
  VirtQueueState* q = selectedQueue();
  if (writeRingAddress(q, offset, v)) return;
  switch (offset) {
    case DeviceFeaturesSel: regs_.deviceFeaturesSel = v; break;
    case DriverFeatures:
      if (regs_.driverFeaturesSel < regs_.driverFeatures.size()) {
        regs_.driverFeatures[regs_.driverFeaturesSel] = v;
      }
      break;
    case DriverFeaturesSel: regs_.driverFeaturesSel = v; break;
    case QueueSel: regs_.queueSel = v; break;
    case QueueNum:
      // 0 and anything past the maximum become the maximum.
      if (q) q->num = (v >= 1 && v < options_.maxQueueSize) ? v : options_.maxQueueSize;
      break;
    case QueueReady:
      if (q) {
        q->ready = (v & 1) != 0;
        // Positions are cleared before activation, so a device that looks at its queues while
        // being activated finds the indices at 0. Unless disableKeepsPosition is set, disabling
        // clears them too.
        if (q->ready || !options_.disableKeepsPosition) q->start();
        if (q->ready && !device_.activated()) activate();
        device_.queueReadyWritten(static_cast<int>(regs_.queueSel));
      }
      break;
    // Activation comes first because notifyQueue expects an active device. The queue number is
    // passed on as the driver wrote it.
    case QueueNotify:
      if (!device_.activated()) activate();
      device_.notifyQueue(static_cast<int>(v));
      break;
    case InterruptACK:
      // Only acknowledged bits are cleared, and the line follows what is left: with status 3,
      // acknowledging 1 leaves 2 and the line stays high.
      regs_.interruptStatus &= ~v;
      interruptLine_.set(regs_.interruptStatus != 0);
      break;
    case Status: {
      uint32_t status = v;
      // The device is asked only when the bit goes from clear to set. If it refuses, a write of
      // 0x0B is stored as 0x03, and the driver learns of it by reading the status back.
      if ((status & FEATURES_OK) && !(regs_.status & FEATURES_OK) &&
          !device_.acceptFeatures(driverFeatures())) {
        status &= ~FEATURES_OK;
      }
      // Stored before activation, so the status already shows DRIVER_OK while the device is being
      // activated.
      regs_.status = status;
      if (status == 0) {
        reset();
      } else if ((status & DRIVER_OK) && !device_.activated()) {
        activate();
      }
      break;
    }
    default: break;
  }
}

// Expects the lock held and the status already stored as 0, since it does not clear that itself.
// The device is deactivated while its queues still hold their old state; they go back to their
// starting sizes before resetDevice runs.
void VirtioMMIOTransport::reset() {
  // Selectors survive: the driver rewrites them before use.
  regs_.interruptStatus = 0;
  regs_.driverFeatures = {};
  device_.deactivate();
  for (size_t i = 0; i < queues_.size(); ++i) queues_[i] = VirtioDeviceShape::startQueue(options_.queueSizes, i);
  device_.resetDevice();
  emptyQueuesIfAsked();
  interruptLine_.set(false);
}

// Takes no lock, although it changes the interrupt status: a device may signal from within
// notifyQueue, where write() already holds the mutex, and locking again would deadlock. Other
// callers must hold it themselves.
void VirtioMMIOTransport::raise(uint32_t bit) {
  regs_.interruptStatus |= bit;
  interruptLine_.set(true);
}

void VirtioMMIOTransport::signalQueue(int) { raise(interruptUsedBuffer); }

void VirtioMMIOTransport::signalConfigChange() { raise(interruptConfigChange); }

// Drives the line high again for bits still pending; it never lowers the line.
void VirtioMMIOTransport::reassertInterrupt() {
  if (regs_.interruptStatus != 0) interruptLine_.set(true);
}

// The field order here must match snapshotRestore.
void VirtioMMIOTransport::snapshotSave(StateWriter& w) {
  std::lock_guard guard(lock_);
  for (uint32_t v : {regs_.status, regs_.deviceFeaturesSel, regs_.driverFeaturesSel, regs_.queueSel,
                     regs_.interruptStatus}) {
    w.u32(v);
  }
  w.u32s(regs_.driverFeatures);
  w.u32(static_cast<uint32_t>(queues_.size()));
  for (const auto& q : queues_) q.write(w);
}

void VirtioMMIOTransport::snapshotRestore(StateReader& r) {
  // Everything is read and checked into locals before the lock is taken, so a record refused at,
  // say, the size of its second queue leaves the live registers and queues untouched.
  Registers regs;
  for (uint32_t* v : {&regs.status, &regs.deviceFeaturesSel, &regs.driverFeaturesSel,
                      &regs.queueSel, &regs.interruptStatus}) {
    *v = r.u32();
  }
  const auto features = r.u32s();
  StateReader::expect(features.size(), regs.driverFeatures.size(), "virtio-mmio özellik sözcükleri");
  regs.driverFeatures = {features[0], features[1]};
  const uint32_t count = r.u32();
  std::vector<VirtQueueState> queues;
  StateReader::expect(count, queues_.size(), "virtio-mmio kuyruk sayısı");
  for (uint32_t i = 0; i < count; ++i) {
    VirtQueueState q = VirtQueueState::read(r);
    if (q.num > options_.maxQueueSize) {
      throw SuspendError::corrupt("virtio-mmio kuyruk boyu " + std::to_string(q.num));
    }
    queues.push_back(q);  // the used index is taken from the restored ring on first use
  }
  std::lock_guard guard(lock_);
  regs_ = regs;
  for (size_t i = 0; i < queues_.size(); ++i) queues_[i] = queues[i];
  // Runs under the lock, after both registers and queues are in place, because it judges from the
  // status and the ready flags.
  restored();
}

}  // namespace davoz
