// The driver's pool blocks: never empty, never handed out zeroed, except where the VirtIO
// library is promised zeroed memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "guest/harness/Kernel.h"
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

// Takes blocks by both of the driver's pool routes, checks their fill byte by byte and expects
// none to be left once they are freed.
TEST(SorvanPool, BlocksAreFilledWithTheMarkerAndTheLibrarysAreZeroed) {
  davoz::testsupport::FakeGuestRAM ram{0x4000'0000, 1 << 20};
  guestharness::Kernel kernel{ram, 0x4000'0000, 1 << 20};
  void* empty = SorvanAlloc(0);
  EXPECT_NE(empty, nullptr) << "a size of 0 is a block of 1";
  auto* block = static_cast<unsigned char*>(SorvanAlloc(40));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::all_of(block, block + 40, [](unsigned char c) { return c == 0xCD; }));
  // Goes through the callback table handed to the VirtIO library, and is freed through the same
  // table.
  auto* zeroed = static_cast<unsigned char*>(g_SorvanSystemOps.mem_alloc_nonpaged_block(nullptr, 40));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(std::all_of(zeroed, zeroed + 40, [](unsigned char c) { return c == 0; }));
  g_SorvanSystemOps.mem_free_nonpaged_block(nullptr, zeroed);
  SorvanFree(block);
  SorvanFree(empty);
  // Freeing null must be accepted and leave the count of live blocks alone.
  SorvanFree(nullptr);
  EXPECT_EQ(kernel.liveAllocations(), 0u);
}

}  // namespace
