// The split virtqueue against a device that rewrites the ring: completions free exactly the
// descriptors the driver added, whatever the descriptors' flags say by then.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/harness/Kernel.h"
#include "guest/sorvan3d/VirtIO/VirtIO.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

void* allocBlock(void*, size_t size) { return std::calloc(1, size); }
void freeBlock(void*, void* va) { std::free(va); }
ULONGLONG physical(void*, void* va) { return reinterpret_cast<uintptr_t>(va); }

struct Ring {
  static constexpr unsigned kNum = 4;
  VirtIOSystemOps ops{};
  VirtIODevice dev{};
  size_t bytes = vring_size(kNum, 64);
  uint8_t* memory = static_cast<uint8_t*>(std::calloc(1, bytes));
  virtqueue* vq = nullptr;
  uint16_t usedIdx = 0;

  Ring() {
    ops.mem_alloc_nonpaged_block = allocBlock;
    ops.mem_free_nonpaged_block = freeBlock;
    ops.mem_free_contiguous_pages = freeBlock;
    ops.mem_get_physical_address = physical;
    dev.system = &ops;
    vq = vring_new_virtqueue_split(&dev, 0, kNum, memory, bytes);
  }
  ~Ring() { vring_free_virtqueue_split(vq); }
  int add(void* opaque, unsigned descriptors) {
    std::vector<VirtIOBufferDescriptor> sg(descriptors, VirtIOBufferDescriptor{0x1000, 16});
    return vq->ops->add_buf(vq, sg.data(), descriptors, 0, opaque, nullptr, 0);
  }
  // What a device writes: a used entry for `id`, then the used index.
  void complete(uint32_t id) {
    uint8_t* used = memory + ((16u * kNum + 2u * (3 + kNum) + 63) & ~size_t{63});
    std::memcpy(used + 4 + 8 * (usedIdx % kNum), &id, 4);
    ++usedIdx;
    std::memcpy(used + 2, &usedIdx, 2);
  }
  void setFlags(unsigned descriptor, uint16_t flags) {
    std::memcpy(memory + 16 * descriptor + 12, &flags, 2);
  }
};

TEST(VirtIORing, CompletionFreesTheAddedChainEvenWhenTheDeviceRewroteItsFlags) {
  Ring r;
  int a = 1, b = 2, c = 3;
  ASSERT_EQ(r.add(&a, 2), 0);  // descriptors 0-1
  ASSERT_EQ(r.add(&b, 2), 0);  // descriptors 2-3
  r.setFlags(1, 1);            // "descriptor 1 continues": into b's chain
  r.complete(0);
  EXPECT_EQ(r.vq->ops->get_buf(r.vq, nullptr), &a);
  EXPECT_EQ(r.vq->num_free, 2);
  // Only a's descriptors are free again; b's stay in flight.
  ASSERT_EQ(r.add(&c, 2), 0);
  EXPECT_EQ(r.add(&c, 1), VIRTIO_ENOSPC);
  r.complete(2);
  EXPECT_EQ(r.vq->ops->get_buf(r.vq, nullptr), &b);
  EXPECT_EQ(r.vq->num_free, 2);
}

// The used ring is the device's to write: an id past the ring or one naming no added buffer
// gives nothing back and leaves the driver's buffers alone.
TEST(VirtIORing, UsedEntriesNamingNoBufferAreDropped) {
  davoz::testsupport::FakeGuestRAM ram{0x4000'0000, 1 << 20};
  guestharness::Kernel kernel{ram, 0x4000'0000, 1 << 20};
  Ring r;
  int a = 1;
  ASSERT_EQ(r.add(&a, 2), 0);  // descriptors 0-1
  r.complete(9);
  EXPECT_EQ(r.vq->ops->get_buf(r.vq, nullptr), nullptr);
  EXPECT_TRUE(kernel.sawLine("virtqueue_get_buf_split: queue 0: id 9 out of range\n"));
  r.complete(1);  // inside a's chain, but no head
  EXPECT_EQ(r.vq->ops->get_buf(r.vq, nullptr), nullptr);
  ASSERT_EQ(kernel.assertions().size(), 1u);
  EXPECT_EQ(kernel.assertions()[0].rfind("opaque != NULL", 0), 0u);
  r.complete(0);
  EXPECT_EQ(r.vq->ops->get_buf(r.vq, nullptr), &a);
  EXPECT_EQ(r.vq->num_free, Ring::kNum);
}

TEST(VirtIORing, ALengthThatIsNoPowerOfTwoMakesNoRing) {
  davoz::testsupport::FakeGuestRAM ram{0x4000'0000, 1 << 20};
  guestharness::Kernel kernel{ram, 0x4000'0000, 1 << 20};
  Ring r;
  for (unsigned num : {0u, 3u, 6u}) {
    SCOPED_TRACE(num);
    EXPECT_EQ(vring_new_virtqueue_split(&r.dev, 1, num, r.memory, r.bytes), nullptr);
  }
  EXPECT_TRUE(kernel.sawLine("Virtqueue length 3 is not a power of 2\n"));
}

}  // namespace
