// Split virtqueues (virtio 1.x, 2.7): descriptor table, driver ring, device ring.
#include "guest/sorvan3d/VirtIO/VirtIO.h"

namespace {

constexpr USHORT kDescNext = 1;
constexpr USHORT kDescWrite = 2;
// Set by the device in its ring's flags when it does not need to be notified.
constexpr USHORT kNoNotify = 1;

size_t availOffset(unsigned num) { return 16u * num; }
// The driver ring is 3 + num 16-bit words: flags, index, entries and one trailing word. For num
// 256 it ends at 4096 + 518 = 4614, which 64-byte alignment raises to 4672. The alignment must be
// a power of two.
size_t usedOffset(unsigned num, unsigned long align) {
  size_t end = availOffset(num) + 2u * (3 + num);
  return (end + align - 1) & ~(align - 1);
}

volatile ULONGLONG* descAddr(virtqueue* vq, unsigned i) {
  return reinterpret_cast<volatile ULONGLONG*>(vq->ring_va + 16u * i);
}
volatile ULONG* descLen(virtqueue* vq, unsigned i) {
  return reinterpret_cast<volatile ULONG*>(vq->ring_va + 16u * i + 8);
}
volatile USHORT* descFlags(virtqueue* vq, unsigned i) {
  return reinterpret_cast<volatile USHORT*>(vq->ring_va + 16u * i + 12);
}
volatile USHORT* descNext(virtqueue* vq, unsigned i) {
  return reinterpret_cast<volatile USHORT*>(vq->ring_va + 16u * i + 14);
}
// Slot 0 holds the flags, slot 1 the index, and the entries start at slot 2.
volatile USHORT* avail16(virtqueue* vq, unsigned slot) {
  return reinterpret_cast<volatile USHORT*>(vq->ring_va + availOffset(vq->num) + 2u * slot);
}
volatile USHORT* used16(virtqueue* vq, unsigned slot) {
  return reinterpret_cast<volatile USHORT*>(vq->ring_va + usedOffset(vq->num, 64) + 2u * slot);
}
// Skips the 4 bytes of flags and index. Word 0 of an element is the chain's head, word 1 the
// length.
volatile ULONG* usedElem(virtqueue* vq, unsigned i, unsigned word) {
  return reinterpret_cast<volatile ULONG*>(vq->ring_va + usedOffset(vq->num, 64) + 4 + 8u * i + 4u * word);
}

// `sg` lists the `out` buffers the device reads, then the `in` buffers it writes. With out 2 and
// in 1 the flags become next, next, write. The indirect table arguments are ignored. Nothing here
// locks, so callers must serialize access to the queue.
int addBuf(virtqueue* vq, VirtIOBufferDescriptor* sg, unsigned out, unsigned in, void* opaque, void*,
           ULONGLONG) {
  unsigned total = out + in;
  // A null opaque is refused because getBuf takes null to mean that no buffer is outstanding.
  if (total == 0 || !opaque) return -1;
  if (vq->num_free < total) return VIRTIO_ENOSPC;
  USHORT head = vq->free_head;
  USHORT i = head, last = head;
  for (unsigned n = 0; n < total; ++n) {
    *descAddr(vq, i) = sg[n].physAddr;
    *descLen(vq, i) = sg[n].length;
    USHORT flags = n >= out ? kDescWrite : 0;
    if (n + 1 < total) flags |= kDescNext;
    *descFlags(vq, i) = flags;
    *descNext(vq, i) = vq->next[i];
    last = i;
    i = vq->next[i];
  }
  // The chain was taken from the front of the free list, so the link after its last descriptor is
  // the new front.
  vq->free_head = vq->next[last];
  vq->num_free = static_cast<USHORT>(vq->num_free - total);
  vq->opaque[head] = opaque;
  vq->chain[head] = static_cast<USHORT>(total);
  *avail16(vq, 2 + (vq->avail_idx_shadow % vq->num)) = head;
  // The descriptors and ring entry must be visible before the index that publishes them, or the
  // device could follow a stale entry.
  KeMemoryBarrier();
  // Runs freely and wraps from 65535 to 0; only its value modulo num selects a slot.
  vq->avail_idx_shadow++;
  *avail16(vq, 1) = vq->avail_idx_shadow;
  vq->num_added++;
  return 0;
}

bool kickPrepare(virtqueue* vq) {
  // The new index must be visible before the flag is read. Otherwise the device could go idle
  // without seeing the buffer while the driver still sees notifications turned off.
  KeMemoryBarrier();
  vq->num_added = 0;
  return (*used16(vq, 0) & kNoNotify) == 0;
}

void notify(virtqueue* vq) {
  VirtIODevice* d = vq->vdev;
  VirtIOTrace(6, "virtio: vp_notify vq->index = %x\n", vq->index);
  d->system->mem_write16(d->DeviceContext, reinterpret_cast<ULONG_PTR>(vq->notification_addr),
                         static_cast<USHORT>(vq->index));
}

void kickAlways(virtqueue* vq) {
  KeMemoryBarrier();
  vq->num_added = 0;
  notify(vq);
}

// Tests for inequality, not order, so it holds when the 16-bit index wraps: device index 0 against
// last_used 65535 means one entry.
bool hasBuf(virtqueue* vq) { return *used16(vq, 1) != vq->last_used; }

void* getBuf(virtqueue* vq, unsigned* len) {
  if (!hasBuf(vq)) return nullptr;
  // Keeps the element from being read before the index that announced it.
  KeMemoryBarrier();
  unsigned slot = vq->last_used % vq->num;
  // The device wrote these: an id outside the ring or without a buffer is dropped.
  ULONG id = *usedElem(vq, slot, 0);
  ULONG length = *usedElem(vq, slot, 1);
  // Advances before the checks, so a rejected entry is skipped, not met again. Null can therefore
  // also mean a dropped entry; hasBuf tells whether the ring is empty.
  vq->last_used++;
  if (id >= vq->num) {
    VirtIOTrace(0, "%s: queue %d: id %u out of range\n", "virtqueue_get_buf_split", (int)vq->index, id);
    return nullptr;
  }
  if (!vq->opaque[id]) {
    RtlAssert("opaque != NULL", __FILE__, __LINE__, nullptr);
    return nullptr;
  }
  void* opaque = vq->opaque[id];
  vq->opaque[id] = nullptr;
  // Return the chain to the free list, as long as it was added.
  USHORT i = static_cast<USHORT>(id);
  const unsigned freed = vq->chain[id];
  // Follows the driver's private links to the chain's last descriptor. A chain of 3 at head 0
  // steps to 1, then 2, whose link then takes the old free head.
  for (unsigned n = 1; n < freed; ++n) i = vq->next[i];
  vq->next[i] = vq->free_head;
  vq->free_head = static_cast<USHORT>(id);
  vq->num_free = static_cast<USHORT>(vq->num_free + freed);
  if (len) *len = length;
  return opaque;
}

void disableCb(virtqueue* vq) { *avail16(vq, 0) = 1; }
bool enableCb(virtqueue* vq) {
  *avail16(vq, 0) = 0;
  KeMemoryBarrier();
  // False means an entry arrived while callbacks were off; the caller must drain the queue again,
  // as no interrupt may follow for it.
  return !hasBuf(vq);
}
void shutdown(virtqueue* vq) {
  RtlZeroMemory(const_cast<UCHAR*>(vq->ring_va), vq->ring_bytes);
}

// Initialized by position, so the order must match the fields of virtqueue_ops.
const virtqueue_ops kSplitOps = {addBuf, kickPrepare, kickAlways, getBuf, disableCb, enableCb, hasBuf, shutdown};

}  // namespace

size_t vring_size(unsigned num, unsigned long align) {
  // The device ring adds 6 bytes for flags, index and a trailing word, plus 8 per element: for num
  // 256, 4672 + 6 + 2048 = 6726.
  return usedOffset(num, align) + 6 + 8u * num;
}

// One opaque pointer, one free-list link and one chain length per descriptor.
size_t vring_control_size(unsigned num) { return sizeof(virtqueue) + num * (sizeof(void*) + 2 * sizeof(USHORT)); }

// On null the ring still belongs to the caller; on success the virtqueue owns it.
virtqueue* vring_new_virtqueue_split(VirtIODevice* dev, unsigned index, unsigned num, void* ring,
                                     size_t ringBytes) {
  if (num == 0 || (num & (num - 1)) != 0) {
    VirtIOTrace(0, "Virtqueue length %u is not a power of 2\n", num);
    return nullptr;
  }
  auto* vq = static_cast<virtqueue*>(dev->system->mem_alloc_nonpaged_block(dev->DeviceContext, vring_control_size(num)));
  if (!vq) return nullptr;
  vq->vdev = dev;
  vq->index = index;
  vq->num = static_cast<USHORT>(num);
  vq->ring_va = static_cast<volatile UCHAR*>(ring);
  vq->ring_alloc = ring;
  vq->ring_bytes = ringBytes;
  vq->ops = &kSplitOps;
  // The arrays follow the struct in the same block, pointers first so that they stay aligned.
  // vring_control_size must match this layout.
  vq->opaque = reinterpret_cast<void**>(vq + 1);
  vq->next = reinterpret_cast<USHORT*>(vq->opaque + num);
  vq->chain = vq->next + num;
  // The last link is num, which is no valid descriptor; the num_free check in addBuf keeps it from
  // being used.
  for (unsigned i = 0; i < num; ++i) vq->next[i] = static_cast<USHORT>(i + 1);
  vq->num_free = static_cast<USHORT>(num);
  ULONGLONG pa = dev->system->mem_get_physical_address(dev->DeviceContext, ring);
  vq->desc_pa = pa;
  vq->avail_pa = pa + availOffset(num);
  vq->used_pa = pa + usedOffset(num, 64);
  return vq;
}

void vring_free_virtqueue_split(virtqueue* vq) {
  VirtIODevice* d = vq->vdev;
  // The ring goes first, since its address is stored in the block freed next.
  d->system->mem_free_contiguous_pages(d->DeviceContext, vq->ring_alloc);
  d->system->mem_free_nonpaged_block(d->DeviceContext, vq);
}
