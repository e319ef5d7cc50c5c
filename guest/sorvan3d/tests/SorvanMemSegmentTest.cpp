// Memory segments, the objects over them and the frame-buffer mapping, on the kernel alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "guest/harness/Kernel.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_memsegment.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

using guestharness::Kernel;

// Drives the memory segment, the objects placed in it and the frame-buffer mapping against a
// harness kernel on 4 MiB of fake RAM, with no display device. Each test builds a SegmentWorld
// first, which raises the driver's trace level so that its lines can be compared, and restores the
// level at the end. The world's destructor also expects no allocation, MDL or page lock to be
// left, so segments must be gone before it runs: they are declared after the world or in an inner
// scope.
struct SegmentWorld {
  davoz::testsupport::FakeGuestRAM ram{0x4000'0000, 4 << 20};
  Kernel kernel{ram, 0x4000'0000, 4 << 20};
  int savedLevel = g_SorvanTrace.driverLevel;
  SegmentWorld() { g_SorvanTrace.driverLevel = 3; }
  ~SegmentWorld() {
    g_SorvanTrace.driverLevel = savedLevel;
    EXPECT_EQ(kernel.liveAllocations(), 0u);
    EXPECT_EQ(kernel.mdls().liveMdls(), 0);
    EXPECT_EQ(kernel.mdls().lockedMdls(), 0);
  }
  // Compares the whole text, so an expected line must carry its newline exactly when the driver
  // writes one.
  bool saw(const std::string& line) const {
    for (auto& l : kernel.lines())
      if (l.text == line) return true;
    return false;
  }
};

TEST(SorvanMemSegment, SystemMemoryIsWholeLockedPagesListedOnePerElement) {
  SegmentWorld w;
  {
    SorvanMemSegment s;
    ASSERT_TRUE(s.Init(5000, PHYSICAL_ADDRESS{}));
    // 5000 bytes round up to two pages of 4096.
    EXPECT_EQ(s.Size(), 8192u);
    EXPECT_TRUE(s.IsSystemMemory());
    EXPECT_FALSE(s.IsMapped());
    EXPECT_EQ(w.kernel.mdls().lockedMdls(), 1);
    ASSERT_EQ(s.Pages()->NumberOfElements, 2u);
    auto* va = static_cast<uint8_t*>(s.VirtualAddress());
    for (int i = 0; i < 2; ++i) {
      // Each page is translated by its own virtual address, so the check does not assume that the
      // pages are physically adjacent.
      EXPECT_EQ(s.Pages()->Elements[i].Address.QuadPart, MmGetPhysicalAddress(va + i * 4096).QuadPart);
      EXPECT_EQ(s.Pages()->Elements[i].Length, 4096u);
    }
    EXPECT_EQ(va[8191], 0) << "zeroed";
    // An object fits in whole pages of its segment.
    SorvanObj fits, tooBig;
    // 4097 bytes round up to 8192, which just fills the segment; one byte over 8192 is refused
    // below.
    EXPECT_TRUE(fits.Init(4097, &s));
    EXPECT_EQ(fits.Size, 8192u);
    EXPECT_FALSE(tooBig.Init(8193, &s));
    EXPECT_EQ(tooBig.Segment, nullptr) << "a refused object is left as it was";
    EXPECT_TRUE(w.saw("<--- SorvanObj::Init segment size too small = 8192 (8193)\n"));
  }
  EXPECT_TRUE(w.kernel.assertions().empty());
}

TEST(SorvanMemSegment, AMappedRangeIsNeitherPoolNorLockedAndIsUnmappedAtClose) {
  SegmentWorld w;
  PHYSICAL_ADDRESS highest;
  // All bits set puts no upper limit on the physical address.
  highest.QuadPart = -1;
  void* range = MmAllocateContiguousMemory(2 * 4096, highest);
  PHYSICAL_ADDRESS pa = MmGetPhysicalAddress(range);
  // Counted after the range is made, so the difference below is the segment's own doing.
  size_t before = w.kernel.liveAllocations();
  {
    SorvanMemSegment s;
    ASSERT_TRUE(s.Init(4096, pa));
    EXPECT_TRUE(s.IsMapped());
    EXPECT_FALSE(s.IsSystemMemory());
    EXPECT_EQ(w.kernel.liveAllocations(), before + 1) << "only the page list";
    EXPECT_EQ(w.kernel.mdls().liveMdls(), 1);
    EXPECT_EQ(w.kernel.mdls().lockedMdls(), 0);
    ASSERT_EQ(s.Pages()->NumberOfElements, 1u);
    EXPECT_EQ(s.Pages()->Elements[0].Address.QuadPart, pa.QuadPart);
    char line[160];
    std::snprintf(line, sizeof line, "MapFrameBuffer PhysicalAddress.QuadPart (0x%llx), Length (4096), VirtualAddress (%p)\n",
                  static_cast<unsigned long long>(pa.QuadPart), s.VirtualAddress());
    EXPECT_TRUE(w.saw(line)) << line;
  }
  EXPECT_EQ(w.kernel.mdls().liveMdls(), 0);
  // The segment only mapped the range, so the test still has to free it, before the world counts
  // allocations.
  MmFreeContiguousMemory(range);
}

TEST(SorvanMemSegment, FailuresAreTracedAndCloseFreesWhatWasMade) {
  struct Case {
    const char* name;
    void (*fail)(Kernel&);
    const char* line;
  };
  const Case cases[] = {
      {"pool", [](Kernel& k) { k.failAllocations(1); }, "SorvanMemSegment::Init insufficient resources to allocate 2000 bytes\n"},
      {"MDL", [](Kernel& k) { k.mdls().failAllocations(1); }, "SorvanMemSegment::Init insufficient resources to allocate MDLs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentWorld w;
    SorvanMemSegment s;
    // Armed only once the world is built, so the failure falls on an allocation made by Init.
    c.fail(w.kernel);
    EXPECT_FALSE(s.Init(8192, PHYSICAL_ADDRESS{}));
    EXPECT_TRUE(w.saw(c.line));
    // Close has to cope with a segment whose Init stopped partway, and the world's counts then
    // show whether anything was kept.
    s.Close();
  }
}

TEST(SorvanMemSegment, TheFrameBufferMappingRefusesHalfGivenArguments) {
  SegmentWorld w;
  PVOID va = nullptr;
  PHYSICAL_ADDRESS none{};
  // Length and result pointer are valid here; the zero physical address alone causes the refusal.
  EXPECT_EQ(MapFrameBuffer(none, 4096, &va), STATUS_INVALID_PARAMETER);
  char line[128];
  std::snprintf(line, sizeof line,
                "One of PhysicalAddress.QuadPart (0x0), Length (4096), VirtualAddress (%p) is NULL or 0\n",
                static_cast<void*>(&va));
  EXPECT_TRUE(w.saw(line)) << line;
  EXPECT_EQ(UnmapFrameBuffer(nullptr, 0), STATUS_SUCCESS) << "nothing to unmap";
  // Null with length 0 counts as nothing to do, but an address without a length is an error.
  EXPECT_EQ(UnmapFrameBuffer(&va, 0), STATUS_INVALID_PARAMETER);
  std::snprintf(line, sizeof line, "Only one of Length (0), VirtualAddress (%p) is NULL or 0", static_cast<void*>(&va));
  EXPECT_TRUE(w.saw(line));
}

}  // namespace
