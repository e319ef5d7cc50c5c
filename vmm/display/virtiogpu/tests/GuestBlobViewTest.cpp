// The blob view's four strategies over memfd-backed guest RAM: direct, remapped (the same pages
// mapped a second time), mixed and gather, and refresh of the copied parts.
#include "vmm/display/virtiogpu/GuestBlobView.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "vmm/testsupport/VirtioGPUDriver.h"

namespace davoz {
namespace {

using Mode = GuestBlobView::Mode;
using Range = GuestBlobView::Range;
using Entries = std::vector<std::pair<uint64_t, int64_t>>;

constexpr uint64_t kBase = 0x4000'0000;
// Read at run time, so the cases scale with the host's page size. The highest page they touch is
// number 9, and ten pages fit in the 1 MiB of RAM for page sizes up to 64 KiB.
const int64_t kPage = ::sysconf(_SC_PAGESIZE);

struct ViewRig {
  testsupport::MemfdGuestRAM ram{kBase, 1 << 20};
  uint8_t* at(uint64_t gpa) { return *ram.hostPointer(gpa, 0); }
  // Steps by 13 modulo 256, so seed 3 gives 3, 16, 29 and so on. Fill before making a view: a
  // copying view takes its bytes when created and shows later writes only after a refresh.
  void fill(uint64_t gpa, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; ++i) at(gpa)[i] = static_cast<uint8_t>(seed + i * 13);
  }
  // Remapping is allowed by default; passing remap false or page 0 rules it out. The result is
  // null when the entries cannot back `size` bytes.
  std::unique_ptr<GuestBlobView> view(const Entries& e, int64_t size, bool remap = true,
                                      int64_t page = kPage) {
    return GuestBlobView::create(e, size, ram, page, remap, ram.ramFile());
  }
  // The blob's bytes as the entries describe them.
  std::vector<uint8_t> expected(const Entries& e, int64_t size) {
    std::vector<uint8_t> out;
    for (auto& [addr, len] : e) out.insert(out.end(), at(addr), at(addr) + len);
    // Drops what the entries hold beyond the blob: two entries of 3000 bytes for a 3000-byte blob
    // leave just the first.
    out.resize(static_cast<size_t>(size));
    return out;
  }
  // Compares with RAM as it is now, so after a guest write a copied part matches again only once
  // it has been refreshed.
  bool same(const GuestBlobView& v, const Entries& e) {
    auto want = expected(e, v.size());
    return std::memcmp(v.pointer(), want.data(), want.size()) == 0;
  }
};

// Contiguous memory is used directly at any alignment, as kBase + 100 shows. Scattered pages can
// be remapped only from a page boundary; a piece that cannot be is copied, and if no piece can be
// mapped the whole blob is gathered.
TEST(GuestBlobView, ModesAndCopiedRanges) {
  ViewRig rig;
  rig.fill(kBase, 1 << 20, 3);
  const uint64_t p = static_cast<uint64_t>(kPage);
  struct Case {
    const char* name;
    Entries entries;
    int64_t size;
    bool remap;
    int64_t page;
    Mode mode;
    // Start and end offsets within the blob, not start and length: {kPage, kPage + 1000} is the
    // 1000 bytes after the first page.
    std::vector<Range> copied;
  } cases[] = {
      {"one entry", {{kBase + 100, 5000}}, 5000, true, kPage, Mode::direct, {}},
      {"adjacent entries", {{kBase, 100}, {kBase + 100, 900}}, 1000, true, kPage, Mode::direct, {}},
      {"longer than the blob", {{kBase, 3000}, {kBase + 8 * p, 3000}}, 3000, true, kPage,
       Mode::direct, {}},
      {"whole pages out of order", {{kBase + 5 * p, p}, {kBase + 2 * p, p}, {kBase + 9 * p, p}},
       3 * kPage, true, kPage, Mode::remapped, {}},
      {"second page off a boundary", {{kBase + 4 * p, p}, {kBase + 8 * p + 16, p}}, 2 * kPage,
       true, kPage, Mode::mixed, {{kPage, 2 * kPage}}},
      {"short last page copied to the end", {{kBase + 4 * p, p}, {kBase + 8 * p + 16, 1000}},
       kPage + 1000, true, kPage, Mode::mixed, {{kPage, kPage + 1000}}},
      {"remapping not allowed", {{kBase + 5 * p, p}, {kBase + 2 * p, p}}, 2 * kPage, false, kPage,
       Mode::gather, {{0, 2 * kPage}}},
      {"page size 0", {{kBase + 5 * p, p}, {kBase + 2 * p, p}}, 2 * kPage, true, 0, Mode::gather,
       {{0, 2 * kPage}}},
      {"nothing mappable falls back to gather", {{kBase + 5 * p + 8, p}, {kBase + 2 * p + 8, p}},
       2 * kPage, true, kPage, Mode::gather, {{0, 2 * kPage}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = rig.view(c.entries, c.size, c.remap, c.page);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->mode(), c.mode);
    EXPECT_EQ(v->copiedRanges(), c.copied);
    EXPECT_TRUE(rig.same(*v, c.entries));
    // A direct view holds no copy, so even a refresh of the whole blob copies 0 bytes.
    if (c.mode == Mode::direct) {
      EXPECT_EQ(v->refresh(0, c.size), 0);
    }
  }
}

TEST(GuestBlobView, UnbackedBlobsGiveNoView) {
  ViewRig rig;
  struct Case {
    const char* name;
    Entries entries;
    int64_t size;
  } cases[] = {
      {"size 0", {{kBase, 4096}}, 0},
      {"size 2^62", {{kBase, 4096}}, int64_t{1} << 62},
      {"no entries", {}, 10},
      {"negative length", {{kBase, -1}}, 10},
      {"outside RAM", {{kBase + (1 << 20) - 10, 20}}, 20},
      {"too short", {{kBase, 100}, {kBase + 4096, 100}}, 201},
  };
  // The last two cases sit on the edge: an entry that starts 10 bytes before the end of RAM and
  // runs 10 past it, and 200 backed bytes for a blob of 201.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(rig.view(c.entries, c.size));
  }
}

TEST(GuestBlobView, RemappedPagesShowGuestWritesAtOnceCopiedOnesAfterRefresh) {
  ViewRig rig;
  const uint64_t p = static_cast<uint64_t>(kPage);
  // The first entry is page-aligned and gets mapped; the second starts 64 bytes into a page, so
  // blob bytes kPage to 2 * kPage are a copy.
  Entries e{{kBase + 6 * p, p}, {kBase + 3 * p + 64, p}};
  auto v = rig.view(e, 2 * kPage);
  ASSERT_EQ(v->mode(), Mode::mixed);
  rig.at(kBase + 6 * p)[10] = 0xAB;
  rig.at(kBase + 3 * p + 64)[10] = 0xCD;
  EXPECT_EQ(v->pointer()[10], 0xAB) << "same page";
  EXPECT_NE(v->pointer()[kPage + 10], 0xCD) << "a copy until refreshed";
  // A span that overlaps the copied range only partly counts the overlap.
  EXPECT_EQ(v->refresh(kPage - 100, 200), 100);
  // The span ran from kPage - 100 to kPage + 100, so it brought in the first 100 bytes of the
  // copied page, byte 10 among them.
  EXPECT_EQ(v->pointer()[kPage + 10], 0xCD);
  // Spans that start at the blob's end, start below zero or are empty copy nothing and return 0.
  for (auto [offset, count] : std::vector<std::pair<int64_t, int64_t>>{
           {2 * kPage, 10}, {-1, 10}, {0, 0}}) {
    EXPECT_EQ(v->refresh(offset, count), 0);
  }
}

TEST(GuestBlobView, GatherRefreshesOnlyTheAskedSpan) {
  ViewRig rig;
  // The entries are in reverse address order, so blob offset 4096 is guest address kBase.
  Entries e{{kBase + 8192, 4096}, {kBase, 4096}};
  auto v = rig.view(e, 8192, false);
  ASSERT_EQ(v->mode(), Mode::gather);
  EXPECT_EQ(v->copiedBytes(), 8192);
  rig.at(kBase)[5] = 0x11;
  rig.at(kBase)[500] = 0x22;
  // Covers blob bytes 4096 to 4195: the write at 5 is picked up, the one at 500 stays stale.
  EXPECT_EQ(v->refresh(4096, 100), 100);
  EXPECT_EQ(v->pointer()[4096 + 5], 0x11);
  EXPECT_NE(v->pointer()[4096 + 500], 0x22);
}

TEST(GuestBlobView, ModeNames) {
  for (auto m : {Mode::direct, Mode::remapped, Mode::mixed, Mode::gather}) {
    EXPECT_EQ(GuestBlobView::parseMode(GuestBlobView::toString(m)), m);
  }
  // An unknown name gives an empty result, not a default mode.
  EXPECT_FALSE(GuestBlobView::parseMode("host3d"));
}

}  // namespace
}  // namespace davoz
