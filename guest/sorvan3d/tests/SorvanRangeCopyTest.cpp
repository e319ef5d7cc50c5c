// The host-visible window's range allocator and the CPU copy of a present.
#include <gtest/gtest.h>

#include "guest/sorvan3d/sorvan/common/sorvan_cpucopy.h"
#include "guest/sorvan3d/sorvan/common/sorvan_range.h"
#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Checks the range allocator by comparing its complete list of free ranges after each series of
// calls, and the CPU copy by its returned byte count and the pixels it wrote. Those tests need
// only a harness kernel on fake RAM; the window test boots the whole driver to see that the
// adapter sizes its allocator from the device.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// The expected lists are written by ascending start, so the comparisons also rely on ForEachFree
// visiting in that order.
Ranges freeRanges(const SorvanRangeAllocator& r) {
  Ranges out;
  r.ForEachFree([&](ULONGLONG s, ULONGLONG n) { out.emplace_back(s, n); });
  return out;
}

struct Range : ::testing::Test {
  davoz::testsupport::FakeGuestRAM ram{0x4000'0000, 4 << 20};
  Kernel kernel{ram, 0x4000'0000, 4 << 20};
  SorvanRangeAllocator r;
  void TearDown() override {
    // Clear must come before the count, since the allocator's own records would otherwise still be
    // live.
    r.Clear();
    EXPECT_EQ(kernel.liveAllocations(), 0u);
  }
};

TEST_F(Range, WindowSizeIsCappedAndPageRounded) {
  // Sizes round down to whole pages, so 4095 leaves nothing. That case has to stay last, because
  // the refusal after the loop relies on the empty window.
  for (auto [given, managed] : std::vector<std::pair<uint64_t, uint64_t>>{{20 * GiB, 16 * GiB}, {4097, 4096}, {4095, 0}}) {
    r.Init(given);
    EXPECT_EQ(r.Total(), managed) << given;
  }
  ULONGLONG s;
  EXPECT_FALSE(r.Allocate(4096, 0, &s)) << "an empty window hands out nothing";
}

TEST_F(Range, BestFitSplitsAndMerges) {
  r.Init(2 * MiB);
  ULONGLONG a, b, c;
  ASSERT_TRUE(r.Allocate(64 * KiB, 0, &a));
  ASSERT_TRUE(r.Allocate(MiB - 64 * KiB, 0, &b));
  ASSERT_TRUE(r.Allocate(128 * KiB, 0, &c));
  // The three ranges lie back to back: a from 0, b from 64 KiB and c from 1 MiB. With b and c
  // still held, a cannot merge with the free tail at 1 MiB + 128 KiB.
  r.Free(a, 64 * KiB);
  EXPECT_EQ(freeRanges(r), (Ranges{{0, 64 * KiB}, {MiB + 128 * KiB, MiB - 128 * KiB}}));
  // The exact fit wins over the larger range.
  ULONGLONG d;
  ASSERT_TRUE(r.Allocate(64 * KiB, 6 /* not a power of two: pages */, &d));
  EXPECT_EQ(d, 0u);
  EXPECT_EQ(freeRanges(r).size(), 1u);
  // Freeing in either order merges back to one range.
  r.Free(c, 128 * KiB);
  // c has already joined the tail, and d is a separate range at 0; freeing b closes the gap
  // between them.
  r.Free(d, 64 * KiB);
  r.Free(b, MiB - 64 * KiB);
  EXPECT_EQ(freeRanges(r), (Ranges{{0, 2 * MiB}}));
}

TEST_F(Range, AlignmentLeavesAHeadAndATail) {
  r.Init(MiB);
  ULONGLONG first, aligned;
  ASSERT_TRUE(r.Allocate(4 * KiB, 0, &first));
  // Free space starts at 4 KiB, so the aligned start is 64 KiB. The skipped 60 KiB stay free as
  // the head, and the tail begins at 128 KiB.
  ASSERT_TRUE(r.Allocate(64 * KiB, 64 * KiB, &aligned));
  EXPECT_EQ(aligned, 64 * KiB);
  EXPECT_EQ(freeRanges(r), (Ranges{{4 * KiB, 60 * KiB}, {128 * KiB, MiB - 128 * KiB}}));
}

TEST_F(Range, BadFreesChangeNothing) {
  r.Init(MiB);
  ULONGLONG s;
  ASSERT_TRUE(r.Allocate(MiB, 0, &s));
  // In turn: a range running one page past the window's end, a start off a page boundary, a size
  // that is not whole pages, and a range outside the window. With everything allocated, any
  // accepted free would show up in the list.
  for (auto [start, size] : std::vector<std::pair<uint64_t, uint64_t>>{{MiB - 4096, 8192}, {100, 4096}, {0, 100}, {2 * MiB, 4096}})
    r.Free(start, size);
  EXPECT_TRUE(freeRanges(r).empty());
  EXPECT_FALSE(r.Allocate(4096, 0, &s));
}

TEST(SorvanWindow, TheAdapterManagesTheDevicesHostVisibleWindow) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().Window().Total(), 1 * GiB) << "the shared-memory capability's length";
  ULONGLONG s;
  EXPECT_TRUE(m.adapter().AllocateHostVisibleRange(MiB, 0, &s));
  // The caller gives the size back with the start, as the allocator's Free needs both.
  m.adapter().FreeHostVisibleRange(s, MiB);
  m.removeAndCheckClean();
}

TEST(SorvanCpuCopy, ModesFollowTheLayoutClasses) {
  struct Case { ULONG s, d, mode; };
  for (Case c : {Case{1, 134, SORVAN_COPY_SWAP_RB}, Case{67, 2, SORVAN_COPY_SWAP_RB}, Case{1, 100, SORVAN_COPY_BYTES},
                 Case{3, 67, SORVAN_COPY_UNSUPPORTED}, Case{500, 500, SORVAN_COPY_BYTES}, Case{68, 121, SORVAN_COPY_BYTES}})
    EXPECT_EQ(SorvanCopyMode(c.s, c.d), c.mode) << c.s << " -> " << c.d;
}

TEST(SorvanCpuCopy, RegionsAreClippedAndSwapped) {
  davoz::testsupport::FakeGuestRAM ram{0x4000'0000, 1 << 20};
  Kernel kernel{ram, 0x4000'0000, 1 << 20};
  std::vector<uint32_t> s(8 * 4), d(8 * 4, 0);
  // Every pixel differs in its low byte, so a copy from the wrong row or column is noticed.
  for (uint32_t i = 0; i < s.size(); ++i) s[i] = 0x11223300u + i;
  SorvanCopySurface src{reinterpret_cast<UCHAR*>(s.data()), s.size() * 4, 32, 8, 4, 0x11};
  SorvanCopySurface dst{reinterpret_cast<UCHAR*>(d.data()), d.size() * 4, 32, 8, 4, 0x22};
  // Columns 2 to 7 and rows 1 to 3, that is 6 by 3 pixels of 4 bytes, or 72 bytes.
  RECT dstRect{2, 1, 8, 4};
  // Source offset (-2, -1): destination (2, 1) reads source (0, 0).
  EXPECT_EQ(SorvanBltCopyRegion(src, dst, dstRect, -2, -1, SORVAN_COPY_SWAP_RB, RECT{0, 0, 100, 100}, 0), 6u * 3 * 4);
  // Source (0, 0) = bytes 00 33 22 11: bytes 0 and 2 trade places.
  EXPECT_EQ(d[1 * 8 + 2], 0x11003322u) << "red and blue swapped";
  EXPECT_EQ(d[0], 0u) << "outside the destination rectangle";
  // Destination (7, 3) reads source (5, 2) = 0x11223315.
  EXPECT_EQ(d[3 * 8 + 7], 0x11153322u) << "row 2, column 5 of the source";
  // One byte short of the source mapping: nothing is copied.
  SorvanCopySurface shortSrc = src;
  // Four rows of 32 bytes need 128 (0x80), and 127 (0x7f) are offered.
  shortSrc.size = s.size() * 4 - 1;
  std::vector<uint32_t> before = d;
  EXPECT_EQ(SorvanBltCopyRegion(shortSrc, dst, RECT{0, 0, 8, 4}, 0, 0, SORVAN_COPY_BYTES, RECT{0, 0, 8, 4}, 9), 0u);
  EXPECT_EQ(d, before);
  EXPECT_TRUE(kernel.sawLine("bounds skip src_res=0x11 dst_res=0x22 src_required=0x80 src_size=0x7f"));
  EXPECT_TRUE(kernel.sawLine("height=4 fence=9"));
  // Destination column 0 would read source column -1, and the whole copy is refused, not trimmed
  // to the columns that exist. The offset of -2 above works because that rectangle starts at
  // column 2.
  EXPECT_EQ(SorvanBltCopyRegion(src, dst, RECT{0, 0, 8, 4}, -1, 0, SORVAN_COPY_BYTES, RECT{0, 0, 8, 4}, 0), 0u)
      << "negative source x";
}

}  // namespace
