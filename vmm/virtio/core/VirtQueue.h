#pragma once
// The one split-virtqueue implementation the virtio devices share (virtio 1.2, 2.7). A device
// opens a VirtQueue over one of its VirtQueueStates for the length of an operation, pops
// descriptor chains, returns them to the used ring and publishes the used index once.
//
// Everything read from guest memory is guest-controlled: ring indices, heads, descriptor
// addresses, lengths and flags are checked before use, and buffers are reached only through
// GuestMemory::hostPointer. Indirect descriptors and event indices are never offered, so an
// INDIRECT descriptor makes a chain unusable (unless the device's options say otherwise) and no
// event-index field is read or written. A chain is never walked further than the queue size,
// so a loop always ends. Not thread-safe: callers hold their device's lock.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vmm/machine/MMIODevice.h"
#include "vmm/virtio/core/VirtQueueState.h"

namespace davoz {

struct VirtDescriptor {
  uint64_t address = 0;
  uint32_t length = 0;
  bool writable = false;
  bool operator==(const VirtDescriptor&) const = default;
};

// One popped chain. Move-only: it is consumed by VirtQueue::push.
class DescriptorChain {
 public:
  DescriptorChain(DescriptorChain&&) = default;
  DescriptorChain& operator=(DescriptorChain&&) = default;
  DescriptorChain(const DescriptorChain&) = delete;
  DescriptorChain& operator=(const DescriptorChain&) = delete;

  uint16_t head() const { return head_; }
  // False for a chain the device must return with length 0: INDIRECT, a next index or head
  // outside the queue, a loop, or a descriptor table entry outside guest RAM (each unless the
  // queue's options take it otherwise).
  bool usable() const { return usable_; }
  // All descriptors in chain order.
  const std::vector<VirtDescriptor>& descriptors() const { return descriptors_; }
  // True when no device-readable descriptor follows a device-writable one.
  bool readableFirst() const;
  uint64_t readableBytes() const;
  uint64_t writableBytes() const;

  // Copies readable bytes starting at `offset` of the readable part; stops at the end of that
  // part or at a buffer outside guest RAM. Returns the bytes copied.
  size_t read(GuestMemory& memory, uint64_t offset, std::span<uint8_t> out) const;
  std::vector<uint8_t> readAll(GuestMemory& memory, uint64_t limit) const;
  // Copies into the writable part starting at `offset`; never writes past it.
  size_t write(GuestMemory& memory, uint64_t offset, std::span<const uint8_t> in) const;

 private:
  friend class VirtQueue;
  explicit DescriptorChain(uint16_t head) : head_(head) {}
  size_t copy(GuestMemory& memory, bool writable, uint64_t offset, uint8_t* data, size_t n,
              bool toGuest) const;
  uint16_t head_;
  bool usable_ = true;
  std::vector<VirtDescriptor> descriptors_;
};

class VirtQueue {
 public:
  static constexpr uint16_t NEXT = 1, WRITE = 2, INDIRECT = 4;
  static constexpr uint16_t AVAIL_F_NO_INTERRUPT = 1;
  static constexpr uint16_t USED_F_NO_NOTIFY = 1;
  static constexpr uint32_t maxSize = 32768;

  // How a queue takes what bends the ring layout. The defaults refuse it; the block and file
  // system devices have always served such rings in their own ways, which guests may rely on.
  struct Options {
    // Any size from 1 to maxSize, rings neither aligned nor checked up front: every ring and
    // table access is checked as it is made.
    bool anySize = false;
    // A chain still going after queue-size descriptors is cut there and handed out, instead
    // of coming back unusable.
    bool cutLongChains = false;
    // A next index or head past the table, or a table entry outside guest RAM, ends the chain
    // with the descriptors collected so far instead of making it unusable.
    bool endAtBadLink = false;
    // INDIRECT is not looked at: such a descriptor counts as a direct one.
    bool ignoreIndirect = false;
    // An available-ring entry outside guest RAM stops pop() without taking it, instead of
    // counting as a head past the table.
    bool stopAtUnreadableEntry = false;
  };

  // A queue over a ready state whose size is a power of two up to 32768 and whose three rings
  // are aligned and lie in guest RAM (with `anySize`, any size from 1 to 32768); nothing
  // otherwise.
  static std::optional<VirtQueue> open(GuestMemory& memory, VirtQueueState& state);
  static std::optional<VirtQueue> open(GuestMemory& memory, VirtQueueState& state,
                                       const Options& options);

  // How many entries the driver has made available beyond lastAvail, as its index reads now;
  // nothing when the index is not in guest RAM. A device that bounds a batch pops at most this
  // many.
  std::optional<uint16_t> available() const;
  // The next available chain; advances the state's lastAvail. Nothing when the ring is empty.
  std::optional<DescriptorChain> pop();
  // Writes a used element; the index becomes visible at publish().
  void push(DescriptorChain&& chain, uint32_t written);
  // The same for a chain popped earlier and answered later, of which the device kept only the
  // head (a request answered on another thread, after the queue it came from was closed).
  void pushHead(uint16_t head, uint32_t written);
  // Whether pushes are waiting to be published.
  bool hasUnpublished() const { return pushed_ != 0; }
  // Stores the used index (after the elements) and tells whether to interrupt the driver:
  // false when nothing was pushed, or when `honourNoInterrupt` and the driver set
  // VIRTQ_AVAIL_F_NO_INTERRUPT.
  bool publish(bool honourNoInterrupt = false);
  // Stores the used ring's flags (USED_F_NO_NOTIFY: the driver need not notify after adding
  // buffers).
  void setUsedFlags(uint16_t flags) { store16(state_->used, flags); }

 private:
  VirtQueue(GuestMemory& memory, VirtQueueState& state, const Options& options)
      : memory_(&memory), state_(&state), options_(options) {}
  std::optional<uint16_t> load16(uint64_t gpa) const;
  void store16(uint64_t gpa, uint16_t v) const;

  GuestMemory* memory_;
  VirtQueueState* state_;
  Options options_;
  uint32_t pushed_ = 0;
  std::vector<VirtDescriptor> spare_;  // storage a pushed chain left for the next pop
};

}  // namespace davoz
