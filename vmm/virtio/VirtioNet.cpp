#include "vmm/virtio/VirtioNet.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "vmm/snapshot/SuspendError.h"

namespace davoz {

namespace {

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
    if (auto d = weak.lock()) d->transport_.signalQueue(0);
  };
  return device;
}

VirtioNet::VirtioNet(uint64_t base, uint32_t spi, std::vector<uint8_t> mac, int backendFD,
                     GuestMemory& memory)
    : base_(base), spi_(spi), mac_(std::move(mac)),
      core_(std::make_shared<VirtioNetCore>(memory, backendFD)),
      transport_(core_->lock, {deviceID, vendorID, maxQueue}, *this, [this](bool level) {
        if (onIRQChange) onIRQChange(level);
      }) {
  if (mac_.size() != 6) badMAC();
}

std::vector<uint8_t> VirtioNet::configBytes() {
  std::vector<uint8_t> config(8, 0);
  std::copy(mac_.begin(), mac_.end(), config.begin());
  config[6] = linkUp_ ? 1 : 0;  // VIRTIO_NET_S_LINK_UP
  return config;
}

uint64_t VirtioNet::read(uint64_t offset, int size) { return transport_.read(offset, size); }

void VirtioNet::write(uint64_t offset, int size, uint64_t value) {
  transport_.write(offset, size, value);
}

void VirtioNet::notifyQueue(int queue) {
  // Reception runs on the receive thread; only the transmit queue is driven from here.
  if (queue == 1) core_->processTX();
}

void VirtioNet::setLinkUp(bool up) {
  std::lock_guard guard(core_->lock);
  if (up == linkUp_) return;
  linkUp_ = up;
  // The configuration generation stays 0; the interrupt alone tells the driver to reread.
  if (transport_.status() & VirtioMMIOTransport::DRIVER_OK) transport_.signalConfigChange();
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
  const auto& regs = transport_.registers();
  for (uint32_t v : {regs.status, regs.deviceFeaturesSel, regs.driverFeaturesSel, regs.queueSel,
                     regs.interruptStatus}) {
    writer.u32(v);
  }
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
  auto& registers = transport_.registers();
  registers.status = regs[0];
  registers.deviceFeaturesSel = regs[1];
  registers.driverFeaturesSel = regs[2];
  registers.queueSel = regs[3];
  registers.interruptStatus = regs[4];
  core_->q = std::move(queues);
}

void VirtioNet::snapshotResumed() {
  std::lock_guard guard(core_->lock);
  core_->frozen = false;
  transport_.reassertInterrupt();
}

}  // namespace davoz
