#include "vmm/virtio/VirtioNet.h"

#include <cstdio>
#include <cstdlib>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/virtio/VirtioMMIO.h"

namespace davoz {

namespace {

constexpr uint32_t kDriverOK = 4;

[[noreturn]] void badMAC() {
  std::fprintf(stderr, "virtio-net: the station address must be 6 bytes\n");
  std::abort();
}

}  // namespace

std::shared_ptr<VirtioNet> VirtioNet::make(uint64_t base, uint32_t spi, std::vector<uint8_t> mac,
                                           int backendFD, GuestMemory& memory) {
  auto device = std::shared_ptr<VirtioNet>(
      new VirtioNet(base, spi, std::move(mac), backendFD, memory));
  std::weak_ptr<VirtioNet> weak = device;
  // Runs with the lock held, possibly on the receive thread after the device is gone.
  device->core_->onUsed = [weak](int) {
    if (auto d = weak.lock()) d->raiseLocked(virtiommio::interruptUsedBuffer);
  };
  return device;
}

VirtioNet::VirtioNet(uint64_t base, uint32_t spi, std::vector<uint8_t> mac, int backendFD,
                     GuestMemory& memory)
    : base_(base), spi_(spi), mac_(std::move(mac)),
      core_(std::make_shared<VirtioNetCore>(memory, backendFD)) {
  if (mac_.size() != 6) badMAC();
}

void VirtioNet::raiseLocked(uint32_t bit) {
  interruptStatus_ |= bit;
  if (onIRQChange) onIRQChange(true);
}

VirtQueueState* VirtioNet::selectedQueueLocked() {
  return queueSel_ < 2 ? &core_->q[queueSel_] : nullptr;
}

uint64_t VirtioNet::read(uint64_t offset, int size) {
  using namespace virtiommio;
  std::lock_guard guard(core_->lock);
  if (offset >= Config) {
    std::array<uint8_t, 8> config{};
    std::copy(mac_.begin(), mac_.end(), config.begin());
    config[6] = linkUp_ ? 1 : 0;  // VIRTIO_NET_S_LINK_UP
    return readConfig(config, offset - Config, size);
  }
  const VirtQueueState* q = selectedQueueLocked();
  switch (offset) {
    case MagicValue: return magic;
    case Version: return version;
    case DeviceID: return deviceID;
    case VendorID: return vendorID;
    case DeviceFeatures: return devFeatSel_ == 0 ? featuresWord0 : featuresOtherWords;
    case QueueNumMax: return maxQueue;
    case QueueReady: return q && q->ready ? 1 : 0;
    case InterruptStatus: return interruptStatus_;
    case Status: return status_;
    case SHMLenLow:
    case SHMLenHigh: return 0xFFFF'FFFF;
    default: return 0;
  }
}

void VirtioNet::write(uint64_t offset, int, uint64_t value) {
  using namespace virtiommio;
  if (offset >= Config) return;  // the configuration is read-only
  std::lock_guard guard(core_->lock);
  const auto v = static_cast<uint32_t>(value);
  VirtQueueState* q = selectedQueueLocked();
  switch (offset) {
    case DeviceFeaturesSel: devFeatSel_ = v; break;
    case DriverFeaturesSel: drvFeatSel_ = v; break;
    case QueueSel: queueSel_ = v; break;
    case QueueNum:
      // 0 and anything past the maximum become the maximum.
      if (q) q->num = (v >= 1 && v < maxQueue) ? v : maxQueue;
      break;
    case QueueReady:
      if (q) {
        q->ready = (v & 1) != 0;
        q->start();
      }
      break;
    case QueueNotify:
      // Reception runs on the receive thread; only the transmit queue is driven from here.
      if (v == 1) core_->processTX();
      break;
    case InterruptACK:
      interruptStatus_ &= ~v;
      if (onIRQChange) onIRQChange(interruptStatus_ != 0);
      break;
    case Status:
      status_ = v;
      if (v == 0) resetLocked();
      break;
    default:
      writeRingAddress(q, offset, v);
      break;
  }
}

void VirtioNet::resetLocked() {
  status_ = 0;
  core_->q.assign(2, VirtQueueState{});
  interruptStatus_ = 0;
  if (onIRQChange) onIRQChange(false);
}

void VirtioNet::setLinkUp(bool up) {
  std::lock_guard guard(core_->lock);
  if (up == linkUp_) return;
  linkUp_ = up;
  // The configuration generation stays 0; the interrupt alone tells the driver to reread.
  if (status_ & kDriverOK) raiseLocked(virtiommio::interruptConfigChange);
}

bool VirtioNet::isLinkUp() const {
  std::lock_guard guard(core_->lock);
  return linkUp_;
}

void VirtioNet::snapshotQuiesce() {
  std::lock_guard guard(core_->lock);
  core_->frozen = true;
}

void VirtioNet::snapshotSave(StateWriter& writer) {
  std::lock_guard guard(core_->lock);
  writer.bytes(mac_);
  for (uint32_t v : {status_, devFeatSel_, drvFeatSel_, queueSel_, interruptStatus_}) writer.u32(v);
  writer.u32(static_cast<uint32_t>(core_->q.size()));
  for (const auto& q : core_->q) {
    writer.u32(q.num);
    writer.boolean(q.ready);
    writer.u64(q.desc);
    writer.u64(q.avail);
    writer.u64(q.used);
    writer.u16(q.lastAvail);
  }
}

void VirtioNet::snapshotRestore(StateReader& reader, uint32_t) {
  // Everything is read and checked before anything changes.
  if (reader.bytes() != mac_) throw SuspendError::mismatch("virtio-net (mmio) MAC adresi");
  uint32_t regs[5];
  for (uint32_t& r : regs) r = reader.u32();
  StateReader::expect(reader.u32(), 2, "virtio-net (mmio) kuyruk sayısı");
  std::vector<VirtQueueState> queues(2);
  for (auto& q : queues) {
    q.num = reader.u32();
    q.ready = reader.boolean();
    q.desc = reader.u64();
    q.avail = reader.u64();
    q.used = reader.u64();
    q.lastAvail = reader.u16();
    if (q.num > maxQueue) {
      throw SuspendError::corrupt("virtio-net (mmio) kuyruk boyu " + std::to_string(q.num));
    }
  }
  std::lock_guard guard(core_->lock);
  status_ = regs[0];
  devFeatSel_ = regs[1];
  drvFeatSel_ = regs[2];
  queueSel_ = regs[3];
  interruptStatus_ = regs[4];
  core_->q = std::move(queues);
}

void VirtioNet::snapshotResumed() {
  std::lock_guard guard(core_->lock);
  core_->frozen = false;
  if (interruptStatus_ != 0 && onIRQChange) onIRQChange(true);
}

}  // namespace davoz
