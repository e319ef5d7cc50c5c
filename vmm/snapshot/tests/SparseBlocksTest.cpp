/*
 * Tests that SparseBlocks saves just the blocks that differ from the fill byte and restores the
 * region exactly. The layout is read back field by field: u64 region size, u32 block size, fill
 * byte, counted u32 block indices, then one length-prefixed blob per index. Random regions check
 * the choice of blocks, and hand-written damaged layouts check that a refused restore names the
 * fault and leaves the region alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/snapshot/SparseBlocks.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SparseBlocks, StoresOnlyTheBlockThatDiffersAndRestoresExactly) {
  // One and a half blocks; one byte of the second block differs from fill.
  constexpr uint32_t block = 16;
  // With 16-byte blocks, block 1 covers bytes 16 to 23, so byte 20 causes index 1 and a blob of
  // eight bytes, not sixteen.
  Bytes region(24, 0);
  region[20] = 0x5A;
  StateWriter w;
  SparseBlocks::save(w, region.data(), region.size(), block, 0);

  StateReader layout(w.data, "vdisplay");
  EXPECT_EQ(layout.u64(), 24u);
  EXPECT_EQ(layout.u32(), block);
  EXPECT_EQ(layout.u8(), 0);
  EXPECT_EQ(layout.u32s(), std::vector<uint32_t>{1});
  EXPECT_EQ(layout.bytes(), Bytes(region.begin() + 16, region.end()));
  EXPECT_TRUE(layout.atEnd());

  Bytes restored(24, 0xEE);  // stale contents must be overwritten by fill
  StateReader r(w.data, "vdisplay");
  SparseBlocks::restore(r, restored.data(), restored.size());
  EXPECT_EQ(restored, region);
  EXPECT_TRUE(r.atEnd());

  Bytes other(32);
  StateReader r2(w.data, "vdisplay");
  EXPECT_EQ(errorOf([&] { SparseBlocks::restore(r2, other.data(), other.size()); }),
            SuspendError::mismatch("seyrek blok alanı boyutu: kayıtta 24, şimdi 32"));
}

TEST(SparseBlocks, AllFillRegionCostsTwentyOneBytes) {
  Bytes region(1 << 20, 0xAA);
  StateWriter w;
  SparseBlocks::save(w, region.data(), region.size(), 65536, 0xAA);
  // 8 for the region size, 4 for the block size, 1 for the fill byte and 8 for an index count of
  // zero.
  EXPECT_EQ(w.data.size(), 21u);
}

TEST(SparseBlocks, RandomRegionsRoundTripStoringExactlyTheNonFillBlocks) {
  std::mt19937 rng(7);
  struct Shape {
    uint64_t size;
    uint32_t block;
    uint8_t fill;
  };
  // Covers an empty region, regions smaller than a block, blocks of one byte, an exact fit and one
  // byte over, which makes a second block of a single byte.
  const Shape shapes[] = {{0, 8, 0}, {1, 8, 3}, {1000, 64, 0}, {1000, 1, 0xFF}, {4096, 4096, 0},
                          {4097, 4096, 0x11}, {300, 1000, 0}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.size);
    Bytes region(s.size, s.fill);
    for (uint64_t i = 0; i < s.size; ++i) {
      // About one byte in 23 is replaced, and the random value can equal the fill. The expected
      // indices are therefore worked out from the finished contents, not from which bytes were
      // replaced.
      if (rng() % 23 == 0) region[i] = static_cast<uint8_t>(rng());
    }
    std::vector<uint32_t> expected;
    for (uint64_t off = 0, idx = 0; off < s.size; off += s.block, ++idx) {
      for (uint64_t k = off; k < std::min<uint64_t>(off + s.block, s.size); ++k) {
        if (region[k] != s.fill) {
          expected.push_back(static_cast<uint32_t>(idx));
          break;
        }
      }
    }
    StateWriter w;
    SparseBlocks::save(w, region.data(), region.size(), s.block, s.fill);
    StateReader layout(w.data, "t");
    // Skips region size, block size and fill byte (8 + 4 + 1) to reach the indices.
    layout.take(13);
    EXPECT_EQ(layout.u32s(), expected);

    // The complement differs from the fill byte, so a fill block that restore fails to write shows
    // up in the comparison.
    Bytes restored(s.size, static_cast<uint8_t>(~s.fill));
    StateReader r(w.data, "t");
    SparseBlocks::restore(r, restored.data(), restored.size());
    EXPECT_EQ(restored, region);
    EXPECT_TRUE(r.atEnd());
  }
}

// A layout written by hand, so the damage is exactly what the case says.
Bytes layout(uint64_t size, uint32_t block, const std::vector<uint32_t>& indices,
             const std::vector<Bytes>& blobs) {
  // Indices and blobs are written as given, without checking that they match each other or the
  // size, which lets a case combine them freely.
  StateWriter w;
  w.u64(size);
  w.u32(block);
  w.u8(0);
  w.u32s(indices);
  for (const auto& b : blobs) w.bytes(b);
  return w.data;
}

// Stops before the index count, so that the case's tail can supply a false one.
Bytes header(uint64_t size, uint32_t block) {
  StateWriter w;
  w.u64(size);
  w.u32(block);
  w.u8(0);
  return w.data;
}

Bytes withTail(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(SparseBlocks, DamagedLayoutsAreRejected) {
  struct Case {
    const char* name;
    Bytes data;
    SuspendError expected;
  };
  // 24 bytes in blocks of 8 allow indices 0 to 2, so 3 is the first invalid one. In a region of 20
  // bytes, block 2 holds only four, so a full blob of eight is refused. The two tails claim more
  // than follows: a blob of 9 bytes with one present, and 5 indices with none.
  const Case cases[] = {
      {"block size 0", layout(24, 0, {}, {}), SuspendError::corrupt("seyrek blok boyutu 0")},
      {"index at the end", layout(24, 8, {3}, {Bytes(8)}), SuspendError::corrupt("seyrek blok 3")},
      {"index far beyond", layout(24, 8, {0xFFFFFFFF}, {Bytes(8)}),
       SuspendError::corrupt("seyrek blok 4294967295")},
      {"blob too short", layout(24, 8, {1}, {Bytes(7)}), SuspendError::corrupt("seyrek blok 1")},
      {"good block before a bad one", layout(24, 8, {0, 5}, {Bytes(8, 1), Bytes(8, 2)}),
       SuspendError::corrupt("seyrek blok 5")},
      {"last blob full size", layout(20, 8, {2}, {Bytes(8)}),
       SuspendError::corrupt("seyrek blok 2")},
      {"blob missing", layout(24, 8, {0, 1}, {Bytes(8)}),
       SuspendError::truncated("ram: 8 bayt istendi, 0 kaldı")},
      {"blob length over room", withTail(layout(24, 8, {0}, {}), {9, 0, 0, 0, 0, 0, 0, 0, 1}),
       SuspendError::truncated("ram: dizi uzunluğu 9")},
      {"index count over room", withTail(header(24, 8), {5, 0, 0, 0, 0, 0, 0, 0}),
       SuspendError::truncated("ram: dizi uzunluğu 5")},
  };
  // The region is sized from data[0], the low byte of the little-endian size field. That is the
  // whole size only below 256, which holds for the 24 and 20 used here; a larger case would fail
  // on the size check instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateReader r(c.data, "ram");
    // The saved size, so only the damage fails; contents unlike the fill byte show whether a
    // refused restore touched the region.
    const Bytes before(c.data[0], 0xEE);
    Bytes region = before;
    EXPECT_EQ(errorOf([&] { SparseBlocks::restore(r, region.data(), region.size()); }),
              c.expected);
    // In the case with a good block before a bad one, this demands that indices and blobs are all
    // checked before the first byte is written.
    EXPECT_EQ(region, before);
  }
}

// A zero block size in save is reported as std::invalid_argument, while the same value found in
// saved data is a SuspendError of the corrupt case.
TEST(SparseBlocks, SaveRefusesBlockSizeZero) {
  Bytes region(8);
  StateWriter w;
  EXPECT_THROW(SparseBlocks::save(w, region.data(), region.size(), 0, 0), std::invalid_argument);
}

}  // namespace
}  // namespace davoz
