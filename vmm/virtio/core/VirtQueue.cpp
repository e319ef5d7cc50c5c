#include "vmm/virtio/core/VirtQueue.h"

#include <atomic>
#include <cstring>

#include "vmm/machine/GuestAccess.h"

namespace davoz {

namespace {

bool fits(GuestMemory& m, uint64_t gpa, uint64_t length) {
  return length <= INT64_MAX && m.hostPointer(gpa, static_cast<int64_t>(length)).has_value();
}

}  // namespace

bool DescriptorChain::readableFirst() const {
  bool seenWritable = false;
  for (auto& d : descriptors_) {
    if (d.writable) seenWritable = true;
    else if (seenWritable) return false;
  }
  return true;
}

uint64_t DescriptorChain::readableBytes() const {
  uint64_t n = 0;
  for (auto& d : descriptors_) if (!d.writable) n += d.length;
  return n;
}

uint64_t DescriptorChain::writableBytes() const {
  uint64_t n = 0;
  for (auto& d : descriptors_) if (d.writable) n += d.length;
  return n;
}

size_t DescriptorChain::copy(GuestMemory& memory, bool writable, uint64_t offset, uint8_t* data,
                             size_t n, bool toGuest) const {
  size_t done = 0;
  for (auto& d : descriptors_) {
    if (d.writable != writable || done == n) continue;
    if (offset >= d.length) {
      offset -= d.length;
      continue;
    }
    uint64_t chunk = std::min<uint64_t>(d.length - offset, n - done);
    // The address is guest-controlled: an overflowing range is simply not in RAM.
    if (d.address + offset < d.address) return done;
    auto p = memory.hostPointer(d.address + offset, static_cast<int64_t>(chunk));
    if (!p) return done;
    if (toGuest) std::memcpy(*p, data + done, chunk);
    else std::memcpy(data + done, *p, chunk);
    done += chunk;
    offset = 0;
  }
  return done;
}

size_t DescriptorChain::read(GuestMemory& memory, uint64_t offset, std::span<uint8_t> out) const {
  return copy(memory, false, offset, out.data(), out.size(), false);
}

std::vector<uint8_t> DescriptorChain::readAll(GuestMemory& memory, uint64_t limit) const {
  std::vector<uint8_t> out(static_cast<size_t>(std::min(readableBytes(), limit)));
  out.resize(read(memory, 0, out));
  return out;
}

size_t DescriptorChain::write(GuestMemory& memory, uint64_t offset,
                              std::span<const uint8_t> in) const {
  return copy(memory, true, offset, const_cast<uint8_t*>(in.data()), in.size(), true);
}

std::optional<VirtQueue> VirtQueue::open(GuestMemory& memory, VirtQueueState& s) {
  return open(memory, s, Options{});
}

std::optional<VirtQueue> VirtQueue::open(GuestMemory& memory, VirtQueueState& s,
                                         const Options& options) {
  uint64_t n = s.num;
  if (!s.ready || n == 0 || n > maxSize) return std::nullopt;
  if (!options.anySize) {
    if ((n & (n - 1)) != 0) return std::nullopt;
    if (s.desc % 16 || s.avail % 2 || s.used % 4) return std::nullopt;
    if (!fits(memory, s.desc, 16 * n) || !fits(memory, s.avail, 6 + 2 * n) ||
        !fits(memory, s.used, 6 + 8 * n)) {
      return std::nullopt;
    }
  }
  VirtQueue q(memory, s, options);
  if (!s.usedIdx) s.usedIdx = q.load16(s.used + 2).value_or(0);
  return q;
}

// With `anySize` the ring addresses are unchecked, so an address may run past 2^64.
std::optional<uint16_t> VirtQueue::load16(uint64_t gpa) const {
  auto v = loadGuestAcquire(*memory_, gpa, 2);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

void VirtQueue::store16(uint64_t gpa, uint16_t v) const {
  storeGuestRelease(*memory_, gpa, 2, v);
}

std::optional<uint16_t> VirtQueue::available() const {
  auto availIdx = load16(state_->avail + 2);
  if (!availIdx) return std::nullopt;
  return static_cast<uint16_t>(*availIdx - state_->lastAvail);
}

std::optional<DescriptorChain> VirtQueue::pop() {
  VirtQueueState& s = *state_;
  const Options& o = options_;
  auto availIdx = load16(s.avail + 2);
  if (!availIdx || *availIdx == s.lastAvail) return std::nullopt;
  // Read the ring entry only after seeing the index (virtio 1.2, 2.7.13.2).
  std::atomic_thread_fence(std::memory_order_acquire);
  auto entry = load16(s.avail + 4 + 2 * static_cast<uint64_t>(s.lastAvail % s.num));
  if (!entry && o.stopAtUnreadableEntry) return std::nullopt;
  uint16_t head = entry.value_or(0xFFFF);
  ++s.lastAvail;
  DescriptorChain chain(head);
  // The descriptor list of the last chain pushed back, so a batch allocates once.
  chain.descriptors_ = std::move(spare_);
  chain.descriptors_.clear();
  uint32_t index = head;
  for (uint32_t taken = 0;; ++taken) {
    if (taken >= s.num) {
      if (!o.cutLongChains) chain.usable_ = false;  // a loop, or longer than any chain can be
      break;
    }
    if (index >= s.num) {
      if (!o.endAtBadLink) chain.usable_ = false;
      break;
    }
    auto p = guestBytes(*memory_, s.desc + 16 * static_cast<uint64_t>(index), 16);
    if (!p || s.desc + 16 * static_cast<uint64_t>(index) < s.desc) {
      if (!o.endAtBadLink) chain.usable_ = false;
      break;
    }
    uint16_t flags = static_cast<uint16_t>(loadLE(*p + 12, 2));
    if ((flags & INDIRECT) && !o.ignoreIndirect) {
      chain.usable_ = false;
      break;
    }
    chain.descriptors_.push_back(
        {loadLE(*p, 8), static_cast<uint32_t>(loadLE(*p + 8, 4)), (flags & WRITE) != 0});
    if (!(flags & NEXT)) break;
    index = static_cast<uint32_t>(loadLE(*p + 14, 2));
  }
  if (!chain.usable_) chain.descriptors_.clear();
  return chain;
}

void VirtQueue::push(DescriptorChain&& chain, uint32_t written) {
  DescriptorChain consumed = std::move(chain);
  pushHead(consumed.head(), consumed.usable() ? written : 0);
  spare_ = std::move(consumed.descriptors_);
}

void VirtQueue::pushHead(uint16_t head, uint32_t written) {
  VirtQueueState& s = *state_;
  uint64_t at = s.used + 4 + 8 * static_cast<uint64_t>(*s.usedIdx % s.num);
  // Each half on its own: with `anySize` the used ring may end inside an element.
  if (auto p = guestBytes(*memory_, at, 4)) storeLE(*p, 4, head);
  if (auto p = guestBytes(*memory_, at + 4, 4)) storeLE(*p, 4, written);
  ++*s.usedIdx;
  ++pushed_;
}

bool VirtQueue::publish(bool honourNoInterrupt) {
  if (pushed_ == 0) return false;
  pushed_ = 0;
  // Elements before the index (virtio 1.2, 2.7.14).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  store16(state_->used + 2, *state_->usedIdx);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (honourNoInterrupt && state_->avail != 0) {
    auto flags = load16(state_->avail);
    if (flags && (*flags & AVAIL_F_NO_INTERRUPT)) return false;
  }
  return true;
}

}  // namespace davoz
