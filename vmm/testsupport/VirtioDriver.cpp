/*
 * Plays the guest driver's part of virtio against a device under test. A ChainBuilder copies
 * buffers into guest RAM, links descriptors from the queue's free list and publishes the head;
 * takeUsed() later returns the descriptors to that list. VirtioPCIDriver locates the register
 * regions, and its calls go in order: negotiate(), setUpQueue(), driverOK(), then kick() once
 * chains are published. setUpMMIOQueue() registers the same kind of rings through virtio-mmio
 * registers instead.
 */
#include "vmm/testsupport/VirtioDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "vmm/virtio/core/VirtioMMIO.h"

namespace davoz::testsupport {

namespace {
constexpr uint16_t kNext = 1, kWrite = 2;
}

// --- VirtQueueDriver ---

VirtQueueDriver::VirtQueueDriver(GuestRAM& ram, uint16_t size) : ram_(&ram), size_(size) {
  // For size 8 the rings take 128, 22 and 70 bytes. The 6 extra bytes in the available and used
  // rings hold the flags, the index and the trailing event field.
  desc_ = ram.alloc(16ull * size, 16, true);
  avail_ = ram.alloc(6 + 2ull * size, 2, true);
  used_ = ram.alloc(6 + 8ull * size, 4, true);
  // Both sides start counting at index 0, so leftover bytes in the rings could read as entries
  // already published.
  std::vector<uint8_t> zeros(16ull * size + 6 + 2ull * size + 6 + 8ull * size, 0);
  ram.writeBytes(desc_, std::span(zeros).first(16ull * size));
  ram.writeBytes(avail_, std::span(zeros).first(6 + 2ull * size));
  ram.writeBytes(used_, std::span(zeros).first(6 + 8ull * size));
  // Filled from the highest index down because build() pops from the back, so a fresh queue hands
  // out 0, 1, 2 and so on.
  for (uint16_t i = 0; i < size; ++i) free_.push_back(static_cast<uint16_t>(size - 1 - i));
}

VirtQueueDriver::ChainBuilder& VirtQueueDriver::ChainBuilder::readable(
    std::span<const uint8_t> bytes) {
  uint64_t at = queue_->ram_->allocBytes(bytes, true);
  buffers_.push_back({at, static_cast<uint32_t>(bytes.size()), false});
  return *this;
}

VirtQueueDriver::ChainBuilder& VirtQueueDriver::ChainBuilder::writable(uint32_t length) {
  uint64_t at = queue_->ram_->alloc(length, 1, true);
  std::vector<uint8_t> zeros(length, 0);
  queue_->ram_->writeBytes(at, zeros);
  buffers_.push_back({at, length, true});
  return *this;
}

VirtQueueDriver::Chain VirtQueueDriver::ChainBuilder::build() {
  VirtQueueDriver& q = *queue_;
  Chain chain;
  chain.buffers = buffers_;
  // A rejected chain fails the test and comes back with head 0, without taking descriptors or
  // touching the available ring.
  if (buffers_.empty() || buffers_.size() > q.free_.size()) {
    ADD_FAILURE() << "chain of " << buffers_.size() << " does not fit the free descriptors";
    return chain;
  }
  std::vector<uint16_t> ids;
  for (size_t i = 0; i < buffers_.size(); ++i) {
    ids.push_back(q.free_.back());
    q.free_.pop_back();
  }
  for (size_t i = 0; i < buffers_.size(); ++i) {
    bool last = i + 1 == buffers_.size();
    // One readable buffer followed by two writable ones gets flags 1, 3 and 2.
    uint16_t flags = static_cast<uint16_t>((buffers_[i].writable ? kWrite : 0) | (last ? 0 : kNext));
    q.writeDescriptor(ids[i], buffers_[i].address, buffers_[i].length, flags,
                      last ? 0 : ids[i + 1]);
  }
  chain.head = ids[0];
  q.chainLength_[chain.head] = static_cast<uint16_t>(ids.size());
  q.makeAvailable(chain.head);
  return chain;
}

void VirtQueueDriver::writeDescriptor(uint16_t index, uint64_t address, uint32_t length,
                                      uint16_t flags, uint16_t next) {
  uint64_t at = desc_ + 16ull * index;
  ram_->write(at, 8, address);
  ram_->write(at + 8, 4, length);
  ram_->write(at + 12, 2, flags);
  ram_->write(at + 14, 2, next);
}

void VirtQueueDriver::makeAvailable(uint16_t head) {
  // The index runs freely and wraps at 65536; only the slot is reduced, so index 5 in a queue of 4
  // uses slot 1.
  ram_->write(avail_ + 4 + 2ull * (availIdx_ % size_), 2, head);
  ++availIdx_;
  // The head must be visible in the ring before the index that announces it, or a device on
  // another thread could fetch a stale slot.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  ram_->write(avail_ + 2, 2, availIdx_);
}

void VirtQueueDriver::setAvailFlags(uint16_t flags) { ram_->write(avail_, 2, flags); }

std::optional<VirtQueueDriver::Used> VirtQueueDriver::takeUsed() {
  uint16_t idx = static_cast<uint16_t>(ram_->read(used_ + 2, 2));
  if (idx == lastUsed_) return std::nullopt;
  uint64_t at = used_ + 4 + 8ull * (lastUsed_ % size_);
  Used u{static_cast<uint32_t>(ram_->read(at, 4)), static_cast<uint32_t>(ram_->read(at + 4, 4))};
  ++lastUsed_;
  // Return the chain's descriptors by walking it as we built it.
  auto it = chainLength_.find(static_cast<uint16_t>(u.id));
  if (it != chainLength_.end()) {
    uint16_t index = it->first;
    for (uint16_t i = 0; i < it->second; ++i) {
      // Descriptors go back head first, so after a chain of 0, 1, 2 the next build() starts with
      // 2.
      free_.push_back(index);
      index = static_cast<uint16_t>(ram_->read(desc_ + 16ull * index + 14, 2));
    }
    // Erased so that a repeated used id cannot free the same descriptors twice.
    chainLength_.erase(it);
  }
  return u;
}

// --- VirtioPCIDriver ---

VirtioPCIDriver::VirtioPCIDriver(PCIDriver& pci, PCIDeviceInfo device, GuestRAM& ram)
    : pci_(&pci), device_(std::move(device)), ram_(&ram) {
  for (auto& [id, at] : pci.capabilities(device_.slot)) {
    if (id != 0x09) continue;
    uint8_t type = static_cast<uint8_t>(pci.cfgRead(device_.slot, at + 3, 1));
    if (regions_.count(type)) continue;  // the first of each type counts (virtio 1.2, 4.1.4)
    Region r;
    r.bar = static_cast<int>(pci.cfgRead(device_.slot, at + 4, 1));
    r.offset = pci.cfgRead(device_.slot, at + 8);
    r.length = pci.cfgRead(device_.slot, at + 12);
    regions_[type] = r;
    if (type == 2) notifyMultiplier_ = pci.cfgRead(device_.slot, at + 16);
  }
  EXPECT_TRUE(regions_.count(1) && regions_.count(2) && regions_.count(3))
      << "virtio capabilities missing at slot " << device_.slot;
}

uint64_t VirtioPCIDriver::regionRead(uint8_t type, uint64_t offset, int size) {
  Region r = regions_.at(type);
  return pci_->barRead(device_, r.bar, r.offset + offset, size);
}

void VirtioPCIDriver::regionWrite(uint8_t type, uint64_t offset, int size, uint64_t value) {
  Region r = regions_.at(type);
  pci_->barWrite(device_, r.bar, r.offset + offset, size, value);
}

uint64_t VirtioPCIDriver::common(int offset, int size) {
  return regionRead(1, static_cast<uint64_t>(offset), size);
}

void VirtioPCIDriver::setCommon(int offset, int size, uint64_t value) {
  regionWrite(1, static_cast<uint64_t>(offset), size, value);
}

uint64_t VirtioPCIDriver::deviceFeatures() {
  setCommon(0, 4, 0);
  uint64_t low = common(4, 4);
  setCommon(0, 4, 1);
  return low | common(4, 4) << 32;
}

bool VirtioPCIDriver::negotiate(uint64_t features) {
  reset();
  setStatus(1);
  setStatus(1 | 2);
  setCommon(8, 4, 0);
  setCommon(12, 4, static_cast<uint32_t>(features));
  setCommon(8, 4, 1);
  setCommon(12, 4, static_cast<uint32_t>(features >> 32));
  setStatus(1 | 2 | 8);
  // A device that refuses the feature set leaves FEATURES_OK clear, so only reading the status
  // back tells.
  return (status() & 8) != 0;
}

VirtQueueDriver& VirtioPCIDriver::setUpQueue(int index, uint16_t size, uint16_t vector) {
  auto q = std::make_unique<VirtQueueDriver>(*ram_, size);
  // The registers below act on the selected queue, so the selection comes first; enabling comes
  // last, once size, vector and ring addresses are in place.
  setCommon(22, 2, static_cast<uint64_t>(index));
  setCommon(24, 2, size);
  setCommon(26, 2, vector);
  setCommon(32, 8, q->desc());
  setCommon(40, 8, q->avail());
  setCommon(48, 8, q->used());
  setCommon(28, 2, 1);
  auto& ref = *q;
  // The move leaves the queue object where it is on the heap, so the reference stays valid until
  // the same index is set up again.
  queues_[index] = std::move(q);
  return ref;
}

void VirtioPCIDriver::kick(int queue) {
  // The notify offset read next belongs to the selected queue. Offset 2 with multiplier 4 writes
  // at byte 8 of the notify region.
  setCommon(22, 2, static_cast<uint64_t>(queue));
  uint64_t off = common(30, 2) * notifyMultiplier_;
  regionWrite(2, off, 2, static_cast<uint64_t>(queue));
}

uint8_t VirtioPCIDriver::readISR() { return static_cast<uint8_t>(regionRead(3, 0, 1)); }

uint64_t VirtioPCIDriver::deviceConfig(int offset, int size) {
  return regionRead(4, static_cast<uint64_t>(offset), size);
}

void VirtioPCIDriver::setDeviceConfig(int offset, int size, uint64_t value) {
  regionWrite(4, static_cast<uint64_t>(offset), size, value);
}

void setUpMMIOQueue(MMIODevice& device, uint32_t index, uint16_t size, uint64_t desc,
                    uint64_t avail, uint64_t used, bool ready) {
  using namespace virtiommio;
  const std::pair<uint64_t, uint64_t> writes[] = {
      {QueueSel, index},
      {QueueNum, size},
      {QueueDescLow, desc & 0xFFFF'FFFF},
      {QueueDescHigh, desc >> 32},
      {QueueDriverLow, avail & 0xFFFF'FFFF},
      {QueueDriverHigh, avail >> 32},
      {QueueDeviceLow, used & 0xFFFF'FFFF},
      {QueueDeviceHigh, used >> 32},
  };
  // Table order matters: QueueSel goes first because the other registers act on the selected
  // queue.
  for (auto [offset, value] : writes) device.write(offset, 4, value);
  if (ready) device.write(QueueReady, 4, 1);
}

}  // namespace davoz::testsupport
