// The drivers' split virtqueue against a hostile device: the device side of the ring (used
// entries, the used index, and any byte of the ring it can write, descriptors included) comes
// from the input, between the driver's additions and completions. Beyond "no crash": a buffer
// comes back only once and only after it was added, and the free descriptors always equal the
// ring's size less those of the buffers still out, whatever the device wrote.
//
// Input: byte 0 the ring size (a power of two from 1 to 64: 1 << (byte % 7)), then records, a kind byte each
// (kind % 5): 0 add: outgoing (1 byte) and incoming (1 byte) descriptor counts, each % 4;
// 1 complete: id (2), length (4) into the next used slot and the used index moved on;
// 2 device write: ring offset (2) and a byte; 3 take: get_buf; 4 the notification calls.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "guest/harness/FuzzKernel.h"
#include "guest/sorvan3d/VirtIO/VirtIO.h"

namespace {

void* allocBlock(void*, size_t size) { return std::calloc(1, size); }
void freeBlock(void*, void* va) { std::free(va); }
ULONGLONG physical(void*, void* va) { return reinterpret_cast<uintptr_t>(va); }
void write16(void*, ULONG_PTR, USHORT) {}

size_t usedOffset(unsigned num) { return (16u * num + 2u * (3 + num) + 63) & ~size_t{63}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The driver's complaints about a hostile ring would otherwise pile up across inputs.
  guestharness::fuzzKernelForInput();
  const unsigned num = 1u << (data[0] % 7);
  VirtIOSystemOps ops{};
  ops.mem_alloc_nonpaged_block = allocBlock;
  ops.mem_free_nonpaged_block = freeBlock;
  ops.mem_free_contiguous_pages = freeBlock;
  ops.mem_get_physical_address = physical;
  ops.mem_write16 = write16;
  VirtIODevice dev{};
  dev.system = &ops;
  const size_t bytes = vring_size(num, 64);
  auto* ring = static_cast<uint8_t*>(std::calloc(1, bytes));
  virtqueue* vq = vring_new_virtqueue_split(&dev, 0, num, ring, bytes);
  if (!vq) std::abort();
  std::map<uintptr_t, unsigned> out;  // opaque -> descriptors in its chain
  uintptr_t next = 1;
  unsigned inUse = 0;
  uint16_t usedIdx = 0;
  // Buffers are told apart by their opaque pointers, which the ring never dereferences.
  constexpr uintptr_t opaqueBase = 0x10000;

  size_t at = 1;
  auto take = [&](void* p, size_t n) {
    if (size - at < n) return false;
    std::memcpy(p, data + at, n);
    at += n;
    return true;
  };
  uint8_t op;
  while (take(&op, 1)) {
    switch (op % 5) {
      case 0: {
        uint8_t counts[2];
        if (!take(counts, 2)) break;
        unsigned o = counts[0] % 4, i = counts[1] % 4;
        VirtIOBufferDescriptor sg[8];
        for (unsigned k = 0; k < o + i; ++k) sg[k] = {0x1000u * (k + 1), 64};
        void* opaque = reinterpret_cast<void*>(opaqueBase + next);
        int r = vq->ops->add_buf(vq, sg, o, i, opaque, nullptr, 0);
        if (r == 0) {
          out[opaqueBase + next] = o + i;
          inUse += o + i;
        } else if (o + i != 0 && o + i <= num - inUse) {
          std::abort();  // room was there
        }
        ++next;
        break;
      }
      case 1: {
        uint8_t raw[6];
        if (!take(raw, 6)) break;
        uint8_t* used = ring + usedOffset(num);
        std::memcpy(used + 4 + 8 * (usedIdx % num), raw, 2);
        std::memset(used + 4 + 8 * (usedIdx % num) + 2, 0, 2);
        std::memcpy(used + 4 + 8 * (usedIdx % num) + 4, raw + 2, 4);
        ++usedIdx;
        std::memcpy(used + 2, &usedIdx, 2);
        break;
      }
      case 2: {
        uint8_t raw[3];
        if (!take(raw, 3)) break;
        ring[(raw[0] | raw[1] << 8) % bytes] = raw[2];
        break;
      }
      case 3: {
        unsigned len = 0;
        void* got = vq->ops->get_buf(vq, &len);
        if (!got) break;
        auto it = out.find(reinterpret_cast<uintptr_t>(got));
        if (it == out.end()) std::abort();  // never added, or already back
        inUse -= it->second;
        out.erase(it);
        break;
      }
      case 4:
        vq->ops->kick_prepare(vq);
        vq->ops->disable_cb(vq);
        vq->ops->enable_cb(vq);
        (void)vq->ops->has_buf(vq);
        break;
    }
    if (vq->num_free != num - inUse) std::abort();
  }
  vring_free_virtqueue_split(vq);
  return 0;
}
