// Allocations, blob resources and their mappings, the allocation escapes and the adapter's
// capabilities and segments, on our virtio GPU with the loopback 3D layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

// The process the fixtures run as. Tests that need a stranger switch to kProcess + 1, and the
// fixtures' TearDown goes back to process 4, so the setting does not carry over into the next
// test.
constexpr uint32_t kProcess = 100;

// Private data for a target-2 texture with depth and array size 1. Stride stays 0 unless a test
// gives one, and tests change single fields of the returned copy to turn it into a buffer, a 3D
// texture or a render target.
SorvanBlobAllocationData texture(uint32_t w, uint32_t h, uint32_t format = 2, uint32_t stride = 0) {
  SorvanBlobAllocationData d{};
  d.target = 2;
  d.format = format;
  d.bind = 0x2;
  d.width = w;
  d.height = h;
  d.depth = 1;
  d.array_size = 1;
  // Widened before the multiplication so large sizes do not wrap in 32 bits. The stride plays no
  // part: 1920 x 1080 gives 8294400 whether the stride is 7680 or 8192, and the size expectations
  // below count on that.
  d.size = uint64_t{w} * h * 4;
  d.stride = stride;
  return d;
}

// Private data for a blob. Format, width, height and stride stay zero, so a test that copies from
// the blob or presents it fills them in itself. With the defaults the blob is mappable, so
// creating it also takes a range of the shared-memory window.
SorvanBlobAllocationData blob(uint64_t size, uint32_t mem = 2, uint32_t flags = SORVAN_BLOB_FLAG_MAPPABLE) {
  SorvanBlobAllocationData d{};
  d.size = size;
  d.blob_mem = mem;
  d.blob_flags = flags;
  d.blob_id = 0;
  return d;
}

// Copies the record into exactly n bytes. A smaller n cuts the record off (63 keeps its first 63
// bytes) and a larger n leaves a zero tail; the minimum keeps the copy inside both buffers.
std::vector<uint8_t> bytes(const SorvanBlobAllocationData& d, size_t n = sizeof(SorvanBlobAllocationData)) {
  std::vector<uint8_t> v(n, 0);
  std::memcpy(v.data(), &d, std::min(n, sizeof d));
  return v;
}

// Builds an escape buffer: type and length as little-endian 16-bit values, then a 32-bit word at
// offset 4. Type 0x102 with length 32 starts 02 01 20 00. The driver answers in the same buffer,
// so arguments written from offset 8 on may be replaced by results. The word at 4 need not be a
// handle: escape 0x200 carries the 4 or 2 that chooses the context there.
std::vector<uint8_t> escapeWithHandle(uint16_t type, uint16_t length, uint32_t handle) {
  std::vector<uint8_t> b(64, 0);
  b[0] = uint8_t(type);
  b[1] = uint8_t(type >> 8);
  b[2] = uint8_t(length);
  b[3] = uint8_t(length >> 8);
  std::memcpy(&b[4], &handle, 4);
  return b;
}
template <typename T>
T get(const std::vector<uint8_t>& b, size_t at) {
  // Copied out rather than read through a cast pointer, since the offset need not suit T's
  // alignment. T must be trivially copyable and the caller keeps at + sizeof(T) inside the buffer;
  // the index is not checked.
  T v;
  std::memcpy(&v, &b[at], sizeof v);
  return v;
}
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
  // T sets how many bytes are written, so callers spell it out: put<uint64_t>(b, 8, 0) fills bytes
  // 8 to 15, while a plain 0 would deduce int and fill only four.
  std::memcpy(&b[at], &v, sizeof v);
}

// A booted machine with the Venus loopback layer and one device of kProcess that has a context.
// TearDown destroys only that device before it checks the machine, so each test gives back the
// allocations, mappings and backing memory it made.
struct Allocations : ::testing::Test {
  void SetUp() override {
    // Set before anything is created: allocation handles resolve only in the process that made
    // them. Threads started by a test set the process again for themselves before they use a
    // handle.
    Kernel::setCurrentProcess(kProcess);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    ASSERT_EQ(m.display->createDevice(kProcess, &device), STATUS_SUCCESS);
    auto init = escapeWithHandle(0x200, 4, 4);  // a Venus context for the device
    ASSERT_EQ(m.display->escape(device, init), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The device goes before the adapter is removed, and the process is switched only afterwards,
    // so both steps still run as the device's owner.
    EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
    m.removeAndCheckClean();
    Kernel::setCurrentProcess(4);
  }
  // The display kernel hands back the driver's own allocation pointer as an opaque handle. The
  // reference dies with the allocation, so tests read what they need from it before
  // destroyAllocation.
  SorvanAllocation& allocation(D3DKMT_HANDLE h) { return *static_cast<SorvanAllocation*>(m.display->driverAllocation(h)); }
  // Builds a fresh request in b on each call, dropping the previous answer. On success the same
  // offsets hold results: the blob's window offset at 8, the mapped size at 16 and the user
  // address at 24. Offset 0 and size 0 ask for the whole blob; for 100000 bytes the answer is the
  // rounded 114688.
  NTSTATUS mapBlob(D3DKMT_HANDLE h, std::vector<uint8_t>& b, uint64_t offset = 0, uint64_t size = 0) {
    b = escapeWithHandle(0x102, 32, h);
    put<uint64_t>(b, 8, offset);
    put<uint64_t>(b, 16, size);
    return m.display->escape(device, b);
  }
  // Pages the allocation into the aperture over contiguous guest memory standing in for the
  // memory manager's page list; the caller frees the memory after the allocation is gone.
  uint32_t* pageIn(SorvanAllocation& a, ULONG pages) {
    // A highest acceptable address of -1 has every bit set, so the block may lie anywhere in
    // physical memory.
    auto* backing = static_cast<uint32_t*>(MmAllocateContiguousMemory(pages * 4096, PHYSICAL_ADDRESS{.QuadPart = -1}));
    if (!backing) return nullptr;
    // Zeroed because the copy tests read 0 as "never written" when they check the pixels beside
    // and below a copied rectangle.
    std::memset(backing, 0, pages * 4096);
    std::vector<ULONGLONG> frames(pages);
    // The page list holds frame numbers, not addresses: physical address 0x12345000 becomes frame
    // 0x12345. Each page's address is looked up on its own, in the order the pages appear in the
    // allocation.
    for (ULONG i = 0; i < pages; ++i)
      frames[i] = static_cast<ULONGLONG>(MmGetPhysicalAddress(reinterpret_cast<uint8_t*>(backing) + i * 4096).QuadPart) / 4096;
    DXGKARG_BUILDPAGINGBUFFER op{};
    op.Operation = DXGK_OPERATION_MAP_APERTURE_SEGMENT;
    // The frame list is a local vector, so the driver has to take what it needs from it before the
    // call returns. The backing itself outlives the call and belongs to the test.
    op.MapApertureSegment = {&a, frames.data(), 0, pages, backing};
    if (m.display->ddi().DxgkDdiBuildPagingBuffer(nullptr, &op) != STATUS_SUCCESS) return nullptr;
    return backing;
  }
  // Takes back one successful map by this process. The mapping goes with the last of them, and a
  // call with none left answers STATUS_INVALID_PARAMETER.
  NTSTATUS unmapBlob(D3DKMT_HANDLE h) {
    auto b = escapeWithHandle(0x103, 4, h);
    return m.display->escape(device, b);
  }
  // Built with the fixture but booted in SetUp, because googletest's fatal assertions cannot be
  // used in a constructor.
  Machine m{kLoopback, false, Shape{.gpu3d = venusLoopback}};
  HANDLE device = nullptr;
};

// Target 0 is the buffer here and target 2 the texture. For a buffer, 0x10 is dropped beside 0x20
// (0x30 becomes 0x20) but stays beside 0x2 (0x12 stays 0x12) and when alone. A texture loses 0x10
// even beside 0x2, so 0x12 becomes 0x2. The 0x100 bit gives way to 0x4000 and 0x8000 in the same
// manner.
TEST(SorvanBind, BuffersKeepOneBindingAndTexturesLoseBufferBindings) {
  struct Case {
    ULONG target, bind, kept;
  };
  for (Case c : {Case{0, 0x30, 0x20}, Case{0, 0x12, 0x12}, Case{2, 0x12, 0x2}, Case{0, 0x10, 0x10},
                 Case{0, 0x80010, 0x80000}, Case{0, 0x20010, 0x20000}, Case{0, 0x810, 0x800}, Case{0, 0x50, 0x40},
                 Case{0, 0x4100, 0x4000}, Case{0, 0x8100, 0x8000}})
    EXPECT_EQ(SorvanNormalizeBind(c.target, c.bind), c.kept) << c.target << " " << std::hex << c.bind;
}

// The two translations are not inverses. Virgl formats 1 and 100 both become D3D 21, which goes
// back to 1, so a trip through D3D turns 100 into 1; 104 returns as 67 and 5 as 134 for the same
// reason. D3D format 23 has no virgl counterpart and answers 0.
TEST_F(Allocations, VirglAndD3DFormatsTranslateBothWays) {
  struct Case {
    ULONG virgl, d3d;
  };
  for (Case c : {Case{1, 21}, Case{100, 21}, Case{2, 22}, Case{67, 32}, Case{104, 32}, Case{134, 33}, Case{5, 33}})
    EXPECT_EQ(SorvanToD3DDDIColorFormat(c.virgl), c.d3d) << c.virgl;
  for (Case c : {Case{1, 21}, Case{2, 22}, Case{67, 32}, Case{134, 33}, Case{0, 23}})
    EXPECT_EQ(SorvanD3DDDIToVirglColorFormat(c.d3d), c.virgl) << c.d3d;
  // Being translatable and being fit for scan-out are separate questions: format 5 translates to
  // D3D 33 above, yet is refused here. Format 101, next to the accepted 100, is the one later
  // tests use as a blob format that cannot be shown.
  for (ULONG f : {1u, 2u, 3u, 4u, 67u, 68u, 100u, 104u, 121u, 134u}) EXPECT_TRUE(SorvanIsScanoutFormat(f)) << f;
  for (ULONG f : {0u, 5u, 101u, 135u}) EXPECT_FALSE(SorvanIsScanoutFormat(f)) << f;
}

// Which private data makes a plain 2D host resource, and how its size is rounded to whole pages.
TEST_F(Allocations, PrivateDataDecidesTheHostResource) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    NTSTATUS status;
    bool is2D;
    uint64_t size;  // allocation's rounded size
  };
  // The record is accepted from 64 bytes on, even though its tail is cut off. A texture is 2D only
  // at its natural stride: 1920 * 4 = 7680 qualifies, 8192 does not, though the size is the same.
  // The buffer's 100 * 1 * 4 = 400 bytes and the 3D texture's 16 * 16 * 4 = 1024 bytes both round
  // up to one page.
  const std::vector<Case> cases = {
      {"63 bytes", bytes(texture(64, 64), 63), STATUS_INVALID_PARAMETER, false, 0},
      {"64 bytes", bytes(texture(64, 64), 64), STATUS_SUCCESS, true, 16384},
      {"1080p at its own stride", bytes(texture(1920, 1080, 2, 7680)), STATUS_SUCCESS, true, 8294400},
      {"1080p at a wider stride", bytes(texture(1920, 1080, 2, 8192)), STATUS_SUCCESS, false, 8294400},
      {"a buffer", [] { auto d = texture(100, 1); d.target = 0; return bytes(d); }(), STATUS_SUCCESS, false, 4096},
      {"a 3D texture", [] { auto d = texture(16, 16); d.depth = 4; return bytes(d); }(), STATUS_SUCCESS, false, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    D3DKMT_HANDLE h = 0;
    ASSERT_EQ(m.display->createAllocation(c.data, &h), c.status);
    // A refused creation leaves no handle to inspect or destroy.
    if (!NT_SUCCESS(c.status)) continue;
    SorvanAllocation& a = allocation(h);
    EXPECT_EQ(a.Is2D(), c.is2D);
    EXPECT_EQ(a.Size(), c.size);
    // What the driver told the display kernel for the creation just made, so it has to be read
    // before another allocation is created. The segment sets are bit masks in which bit 0 stands
    // for segment 1; all three values here name the aperture.
    DXGK_ALLOCATIONINFO info = m.display->lastAllocationInfo();
    EXPECT_EQ(info.PreferredSegment, 1u);
    EXPECT_EQ(info.SupportedReadSegmentSet, 1u);
    EXPECT_EQ(info.EvictionSegmentSet, 1u);
    EXPECT_EQ(info.Flags, 0x8001u);
    EXPECT_EQ(info.AllocationPriority, 0x78000000u);
    EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  }
}

// A submission still holding the allocation completes into it: the destruction waits for that.
TEST_F(Allocations, DestroyingABusyAllocationWaitsUntilItIsIdle) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(texture(16, 16)), &h), STATUS_SUCCESS);
  SorvanAllocation& a = allocation(h);
  // Stands in for a submitted buffer that refers to the allocation; UnmarkBusy below plays its
  // completion.
  a.MarkBusy();
  // Atomic because this thread reads it while the destroyer may be writing it. The plain status
  // needs no such care, since it is read only after the join.
  std::atomic<bool> done{false};
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  const uint32_t process = Kernel::currentProcess();
  std::thread destroyer([&] {
    Kernel::setCurrentProcess(process);  // the handle is the test process's
    status = m.display->destroyAllocation(h);
    done = true;
  });
  // Gives the other thread time to enter the destruction. If the driver did not wait, the flag
  // would be set by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done) << "destroyed while busy";
  // From here on the destroyer may free the allocation at any moment, so the reference is not used
  // again.
  a.UnmarkBusy();
  destroyer.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
  // The front() is evaluated only when the check fails, because googletest streams the message in
  // the failing branch. An empty list is therefore never indexed.
  EXPECT_TRUE(m.kernel.assertions().empty()) << m.kernel.assertions().front();
}

TEST_F(Allocations, A2DAllocationPagedInShowsItsPixelsOnTheScanout) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(texture(64, 32, 2)), &h), STATUS_SUCCESS);
  SorvanAllocation& a = allocation(h);
  ASSERT_TRUE(a.Is2D());
  // 64 x 32 pixels of 4 bytes are 8192 bytes, exactly two pages.
  uint32_t* backing = pageIn(a, 2);
  ASSERT_NE(backing, nullptr);
  // Each pixel carries its own index in the low 24 bits, so a row or column read from the wrong
  // place shows up as a wrong number. The top byte is masked off in the comparison below.
  for (int i = 0; i < 64 * 32; ++i) backing[i] = 0xFF000000u | uint32_t(i);
  DXGKARG_BUILDPAGINGBUFFER op{};
  EXPECT_TRUE(a.HasKernelAddress());
  // Counted before the flush, so that the wait is satisfied by the new frame and not by one that
  // was already there.
  size_t before = m.frames.size();
  a.FlushToScanout(0);
  ASSERT_TRUE(m.waitForFrames(before + 1));
  {
    // Frames are added by another thread, so the reference into the list is used only while the
    // lock is held.
    std::lock_guard guard(m.frameLock);
    const Frame& f = m.frames.back();
    ASSERT_EQ(f.width, 64);
    ASSERT_EQ(f.height, 32);
    uint32_t px;
    std::memcpy(&px, &f.pixels[(5 * 64 + 7) * 4], 4);
    EXPECT_EQ(px & 0xFFFFFF, uint32_t(5 * 64 + 7)) << "the guest backing's pixel";
  }
  // Taken apart in order: the aperture mapping first, which also drops the kernel address, then
  // the allocation, and the guest memory last, once nothing refers to it.
  op.Operation = DXGK_OPERATION_UNMAP_APERTURE_SEGMENT;
  op.UnmapApertureSegment = {&a, nullptr, 0, 0, nullptr};
  ASSERT_EQ(m.display->ddi().DxgkDdiBuildPagingBuffer(nullptr, &op), STATUS_SUCCESS);
  EXPECT_FALSE(a.HasKernelAddress());
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  MmFreeContiguousMemory(backing);
}

// Sizes round by memory type: 5000 bytes become one 16 KiB unit (16384) with memory type 2, but
// two 4 KiB pages (8192) with type 1. Only the mappable case takes window space, in 64 KiB steps:
// 100000 rounds to 7 * 16384 = 114688, which needs 2 * 65536 = 131072 bytes of window.
TEST_F(Allocations, BlobsRoundTheirSizeAndTakeAWindowRange) {
  struct Case {
    uint64_t size;
    uint32_t mem, flags;
    uint64_t rounded, range;
  };
  for (Case c : {Case{5000, 2, 0, 16384, 0}, Case{5000, 1, 0, 8192, 0}, Case{100000, 2, 1, 114688, 131072}}) {
    SCOPED_TRACE(c.size);
    D3DKMT_HANDLE h = 0;
    ASSERT_EQ(m.display->createAllocation(bytes(blob(c.size, c.mem, c.flags)), &h), STATUS_SUCCESS);
    SorvanAllocation& a = allocation(h);
    EXPECT_EQ(a.Size(), c.rounded);
    EXPECT_EQ(a.WindowRangeSize(), c.range);
    EXPECT_EQ(a.BlobOffset() % 0x10000, 0u);
    DXGK_ALLOCATIONINFO info = m.display->lastAllocationInfo();
    // Blobs prefer segment 2, the window, and name no segment to be evicted to, unlike the
    // textures above, which prefer the aperture and name it for eviction as well.
    EXPECT_EQ(info.PreferredSegment, 2u);
    EXPECT_EQ(info.EvictionSegmentSet, 0u);
    EXPECT_EQ(info.Alignment, 4096u);
    EXPECT_EQ(info.Size, c.rounded);
    EXPECT_FALSE(a.BlobCreated()) << "created lazily by the first user with a context";
    EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  }
  // Both totals are needed. A single free range could still be short by a range never returned,
  // and a full byte count could still be split into pieces that were not merged.
  int ranges = 0;
  uint64_t freeBytes = 0;
  m.adapter().Window().ForEachFree([&](ULONGLONG, ULONGLONG size) { ++ranges, freeBytes += size; });
  EXPECT_EQ(ranges, 1) << "window ranges given back and merged";
  EXPECT_EQ(freeBytes, m.adapter().Window().Total());
}

TEST_F(Allocations, StandardAllocationsCarryTheirSurfaceData) {
  // With no surface data or output record, the call only reports how large the private data must
  // be.
  DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA q{};
  ASSERT_EQ(m.display->ddi().DxgkDdiGetStandardAllocationDriverData(nullptr, &q), STATUS_SUCCESS);
  EXPECT_EQ(q.AllocationPrivateDriverDataSize, 72u);
  EXPECT_EQ(q.ResourcePrivateDriverDataSize, 4u);

  SorvanBlobAllocationData out{};
  D3DKMDT_STAGINGSURFACEDATA staging{800, 600, 0};
  // Cleared because the size query above wrote its answers into the same structure.
  q = {};
  q.StandardAllocationType = DXGK_STANDARDALLOCATION_STAGINGSURFACE;
  q.pCreateStagingSurfaceData = &staging;
  q.pAllocationPrivateDriverData = &out;
  q.AllocationPrivateDriverDataSize = sizeof out;
  // The pitch is 800 * 4 = 3200 and goes back to the caller in its own structure; the record's
  // size is 3200 * 600 = 1920000.
  ASSERT_EQ(m.display->ddi().DxgkDdiGetStandardAllocationDriverData(nullptr, &q), STATUS_SUCCESS);
  EXPECT_EQ(staging.Pitch, 3200u);
  EXPECT_EQ(out.size, 1920000u);
  EXPECT_EQ(out.format, 2u);
  EXPECT_EQ(out.flags, 4u);

  D3DKMDT_SHAREDPRIMARYSURFACEDATA primary{1024, 768, D3DDDIFMT_A8B8G8R8, {60, 1}, 0};
  q.StandardAllocationType = DXGK_STANDARDALLOCATION_SHAREDPRIMARYSURFACE;
  q.pCreateSharedPrimarySurfaceData = &primary;
  // Writes over the staging surface's record in the same buffer, so flags of 0 here also show that
  // the earlier 4 was replaced. The stride is 1024 * 4 = 4096, and D3DDDIFMT_A8B8G8R8 arrives as
  // virgl format 67.
  ASSERT_EQ(m.display->ddi().DxgkDdiGetStandardAllocationDriverData(nullptr, &q), STATUS_SUCCESS);
  EXPECT_EQ(out.format, 67u);
  EXPECT_EQ(out.bind, 0x4008Au);
  EXPECT_EQ(out.stride, 4096u);
  EXPECT_EQ(out.flags, 0u);

  // A 16-bit primary has no place among the supported formats, and a GDI surface is refused as a
  // type.
  primary.Format = D3DDDIFMT_R5G6B5;
  EXPECT_EQ(m.display->ddi().DxgkDdiGetStandardAllocationDriverData(nullptr, &q), STATUS_NOT_SUPPORTED);
  q.StandardAllocationType = DXGK_STANDARDALLOCATION_GDISURFACE;
  EXPECT_EQ(m.display->ddi().DxgkDdiGetStandardAllocationDriverData(nullptr, &q), STATUS_NOT_SUPPORTED);

  // The primary's record creates an allocation the display kernel describes back.
  primary.Format = D3DDDIFMT_X8R8G8B8;
  q.StandardAllocationType = DXGK_STANDARDALLOCATION_SHAREDPRIMARYSURFACE;
  ASSERT_EQ(m.display->ddi().DxgkDdiGetStandardAllocationDriverData(nullptr, &q), STATUS_SUCCESS);
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(out), &h), STATUS_SUCCESS);
  DXGKARG_DESCRIBEALLOCATION d{};
  d.hAllocation = m.display->driverAllocation(h);
  ASSERT_EQ(m.display->ddi().DxgkDdiDescribeAllocation(nullptr, &d), STATUS_SUCCESS);
  EXPECT_EQ(d.Width, 1024u);
  EXPECT_EQ(d.Height, 768u);
  EXPECT_EQ(d.Format, D3DDDIFMT_X8R8G8B8);
  // The description reports the adapter's refresh rate, not the 60 that was asked for in the
  // surface data.
  EXPECT_EQ(d.RefreshRate.Numerator, m.adapter().RefreshRate());
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
}

TEST_F(Allocations, EscapesFindTheProcessesAllocations) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(texture(16, 16)), &h), STATUS_SUCCESS);
  SorvanAllocation& a = allocation(h);
  // Type 0x100 answers the host resource id at offset 8, right after the handle.
  auto info = escapeWithHandle(0x100, 8, h);
  ASSERT_EQ(m.display->escape(device, info), STATUS_SUCCESS);
  EXPECT_EQ(get<uint32_t>(info, 8), a.ResourceId());

  // Busy until the last submitted reference is gone; the waiting escape returns only then.
  a.MarkBusy();
  // Type 0x101 takes a wait flag at offset 8, zero here, and answers at offset 12. Without the
  // flag it returns at once with the current state, 1 for busy.
  auto busy = escapeWithHandle(0x101, 12, h);
  ASSERT_EQ(m.display->escape(device, busy), STATUS_SUCCESS);
  EXPECT_EQ(get<uint32_t>(busy, 12), 1u);
  // The busy mark is cleared from another thread because the escape below blocks this one until
  // that happens.
  std::thread completion([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.UnmarkBusy();
  });
  auto wait = escapeWithHandle(0x101, 12, h);
  put<uint32_t>(wait, 8, 1);
  EXPECT_EQ(m.display->escape(device, wait), STATUS_SUCCESS);
  EXPECT_EQ(get<uint32_t>(wait, 12), 0u);
  completion.join();

  // Another process's handle table does not hold the handle.
  Kernel::setCurrentProcess(kProcess + 1);
  // Handles are looked up in the current process's table, so the same number is invalid for the
  // neighbour, although the device passed in is unchanged.
  auto other = escapeWithHandle(0x100, 8, h);
  EXPECT_EQ(m.display->escape(device, other), STATUS_INVALID_PARAMETER);
  Kernel::setCurrentProcess(kProcess);
  // The handle is good again, but it names a texture: the map escape works on blobs only and says
  // so with a different status than for an unknown handle.
  auto notBlob = escapeWithHandle(0x102, 32, h);
  EXPECT_EQ(m.display->escape(device, notBlob), STATUS_NOT_SUPPORTED);
  // Counted after successes and failures alike, since a refused escape also has to release the
  // handle it resolved.
  EXPECT_EQ(m.display->liveHandleHolds(), 0) << "every resolved handle released";
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
}

TEST_F(Allocations, AMappedBlobIsTheHostsMemory) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(blob(100000)), &h), STATUS_SUCCESS);
  SorvanAllocation& a = allocation(h);
  std::vector<uint8_t> r1, r2;
  // The first map does everything that creation put off: it creates the host blob, maps it into
  // the window and then maps that range into the process.
  ASSERT_EQ(mapBlob(h, r1), STATUS_SUCCESS);
  EXPECT_TRUE(a.BlobCreated());
  EXPECT_TRUE(a.HostMapped());
  EXPECT_EQ(get<uint64_t>(r1, 8), a.BlobOffset());
  EXPECT_EQ(get<uint64_t>(r1, 16), 114688u);
  auto* user = reinterpret_cast<uint8_t*>(get<uint64_t>(r1, 24));
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(m.kernel.isUserWritable(kProcess, user, 114688)) << "mapped into the calling process";

  // What the process writes, the host's blob holds.
  std::memcpy(user + 1000, "venus", 5);
  // Looks at the blob from the host's side by its resource id. The bytes written through the user
  // address are there without any transfer, because both sides see one memory.
  auto source = m.device->gpu3d()->blobSource(a.ResourceId());
  ASSERT_TRUE(source && source->host);
  EXPECT_EQ(std::memcmp(source->host->pointer + 1000, "venus", 5), 0);

  // A second map returns the same address; a different size is refused; two unmaps remove it.
  ASSERT_EQ(mapBlob(h, r2, a.BlobOffset()), STATUS_SUCCESS);
  EXPECT_EQ(get<uint64_t>(r2, 24), get<uint64_t>(r1, 24));
  EXPECT_EQ(mapBlob(h, r2, 0, 8192), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(mapBlob(h, r2, a.BlobOffset() + 0x10000), STATUS_INVALID_PARAMETER) << "another window offset";
  EXPECT_EQ(mapBlob(h, r2, 0, 200000), STATUS_INVALID_PARAMETER) << "larger than the blob";
  // Two maps succeeded and three were refused, and refused ones do not count, so two unmaps
  // balance them. The host mapping lives until the second, and a third unmap finds nothing to
  // undo.
  EXPECT_EQ(unmapBlob(h), STATUS_SUCCESS);
  EXPECT_TRUE(a.HostMapped());
  EXPECT_EQ(unmapBlob(h), STATUS_SUCCESS);
  EXPECT_FALSE(a.HostMapped()) << "the last unmap releases the host mapping";
  EXPECT_FALSE(m.kernel.isUserWritable(kProcess, user, 1));
  EXPECT_EQ(unmapBlob(h), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
}

// A new user mapping is read at both ends where its owner will use it before it is handed out.
// A request that names another process's device maps into the caller, out of the owner's reach:
// the read in the owner's address space faults, the request fails, and the user mapping and the
// host mapping are undone, with the calling thread back in its own process.
TEST_F(Allocations, AMappingItsOwnerCannotReadIsUndone) {
  Kernel::setCurrentProcess(kProcess + 1);  // the device is kProcess's
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(blob(8192)), &h), STATUS_SUCCESS);
  SorvanAllocation& a = allocation(h);
  std::vector<uint8_t> r;
  EXPECT_EQ(mapBlob(h, r), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(Kernel::currentProcess(), kProcess + 1) << "detached from the owner again";
  // Creating the host blob and mapping it are separate steps: the failure undoes the mappings but
  // leaves the blob created, ready for another attempt.
  EXPECT_TRUE(a.BlobCreated());
  EXPECT_FALSE(a.HostMapped()) << "the host mapping made for it is released";
  EXPECT_EQ(m.display->liveWindowMappings(true), 0) << "the user mapping is undone";
  // The log line has to name this allocation, so its resource id is formatted in hex the way the
  // driver prints it. The status 0xc0000005 is the STATUS_ACCESS_VIOLATION returned above.
  EXPECT_TRUE(m.kernel.sawLine("SorvanAllocation::EscapeResourceMapBlob ERROR map failed res_id=0x" +
                               [&] { char b[16]; std::snprintf(b, sizeof b, "%x", a.ResourceId()); return std::string(b); }() +
                               " status=0xc0000005 user_va=0x"));
  EXPECT_EQ(unmapBlob(h), STATUS_INVALID_PARAMETER) << "no mapping was recorded";
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  // The fixture destroys its device as the owner, so the process is put back first.
  Kernel::setCurrentProcess(kProcess);
}

TEST_F(Allocations, AKernelMappingKeepsTheHostMappingAfterTheLastUserUnmap) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(blob(8192)), &h), STATUS_SUCCESS);
  SorvanAllocation& a = allocation(h);
  std::vector<uint8_t> r;
  ASSERT_EQ(mapBlob(h, r), STATUS_SUCCESS);
  UCHAR* va = nullptr;
  ULONGLONG size = 0;
  // Starts true so that the false expected below must have been written by the driver. False means
  // the caller is not to unmap: the allocation keeps the kernel mapping for itself.
  bool unmap = true;
  ASSERT_EQ(a.MapForCpuCopy(0, &va, &size, &unmap), STATUS_SUCCESS);
  EXPECT_FALSE(unmap);
  EXPECT_EQ(size, 16384u);
  auto* user = reinterpret_cast<uint8_t*>(get<uint64_t>(r, 24));
  user[5] = 0x5A;
  EXPECT_EQ(va[5], 0x5A) << "kernel and user mappings show the same memory";
  EXPECT_EQ(unmapBlob(h), STATUS_SUCCESS);
  // The user's last unmap would normally release the host mapping, but the kernel address still
  // points into it, so it has to stay. The argument of liveWindowMappings chooses the kind
  // counted: false for kernel mappings, true for user ones.
  EXPECT_TRUE(a.HostMapped());
  EXPECT_EQ(m.display->liveWindowMappings(false), 1);
  // Destruction drops the kernel mapping before the host unmaps the blob (the harness records
  // an assertion otherwise).
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  EXPECT_EQ(m.display->liveWindowMappings(false), 0);
}

TEST_F(Allocations, DestructionForceUnmapsWhatProcessesLeftMapped) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(blob(4096)), &h), STATUS_SUCCESS);
  std::vector<uint8_t> r;
  ASSERT_EQ(mapBlob(h, r), STATUS_SUCCESS);
  auto* user = reinterpret_cast<uint8_t*>(get<uint64_t>(r, 24));
  // Destroyed with the user mapping still in place. The address in user is only compared
  // afterwards, never read through, because nothing is mapped there any more.
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  EXPECT_TRUE(m.kernel.sawLine("blob maps still active"));
  EXPECT_TRUE(m.kernel.sawLine("force unmap stale map"));
  EXPECT_FALSE(m.kernel.isUserWritable(kProcess, user, 1));
  EXPECT_EQ(m.display->liveWindowMappings(true), 0);
}

// A shared blob outlives the handle of the process that mapped it. When another process lets go
// of the last reference, the destruction removes the mapping in its owner's address space (the
// harness refuses a user unmap from any other), and the calling thread ends in its own process.
TEST_F(Allocations, TheLastReferenceInAnotherProcessUnmapsInTheOwnersAddressSpace) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(blob(4096)), &h, {}, true), STATUS_SUCCESS);
  std::vector<uint8_t> r;
  ASSERT_EQ(mapBlob(h, r), STATUS_SUCCESS);
  auto* user = reinterpret_cast<uint8_t*>(get<uint64_t>(r, 24));
  HANDLE object = nullptr;
  // The shared object holds its own reference, so destroying the handle next closes the handle but
  // leaves the allocation and its user mapping alive.
  ASSERT_EQ(m.display->shareAllocation(h, &object), STATUS_SUCCESS);
  ASSERT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  EXPECT_TRUE(m.kernel.isUserWritable(kProcess, user, 4096)) << "still mapped: the share holds the allocation";

  Kernel::setCurrentProcess(kProcess + 1);
  // The last reference goes while another process is current. The driver has to enter the owner's
  // address space to unmap and then come back, which the check of the current process confirms.
  m.display->releaseShare(object);
  EXPECT_EQ(Kernel::currentProcess(), kProcess + 1);
  Kernel::setCurrentProcess(kProcess);
  EXPECT_TRUE(m.kernel.sawLine("force unmap stale map"));
  EXPECT_FALSE(m.kernel.isUserWritable(kProcess, user, 1));
  EXPECT_EQ(m.display->liveWindowMappings(true), 0);
  auto a = m.kernel.assertions();
  EXPECT_TRUE(a.empty()) << a.front();
}

// The device and each process's mapping record name their process by its object and hold a
// reference on it while they live: the record from its first map to its last unmap, or to the
// destruction that unmaps it.
TEST_F(Allocations, TheDeviceAndEachMappingRecordHoldTheirProcess) {
  EXPECT_EQ(m.kernel.processReferences(), 1) << "the fixture's device";
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(blob(4096)), &h), STATUS_SUCCESS);
  std::vector<uint8_t> r;
  ASSERT_EQ(mapBlob(h, r), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.processReferences(), 2);
  // A second map by the same process finds the existing record and raises its count, so the
  // process gains no further reference.
  ASSERT_EQ(mapBlob(h, r), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.processReferences(), 2) << "one record per process";
  EXPECT_EQ(unmapBlob(h), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.processReferences(), 2);
  EXPECT_EQ(unmapBlob(h), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.processReferences(), 1) << "the record went with its last unmap";
  // Mapping again after the record is gone starts a new one with a new reference; this time the
  // destruction, not an unmap, gives it back.
  ASSERT_EQ(mapBlob(h, r), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.processReferences(), 2);
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.processReferences(), 1) << "the destruction dropped the record it unmapped";
  // A device takes its reference on the process it is created for, here a second one, and drops it
  // when it is destroyed.
  HANDLE second = nullptr;
  ASSERT_EQ(m.display->createDevice(kProcess + 1, &second), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.processReferences(), 2);
  EXPECT_EQ(m.display->destroyDevice(second), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.processReferences(), 1);
  EXPECT_TRUE(m.kernel.assertions().empty());
}

TEST_F(Allocations, ConcurrentMapsCreateTheBlobOnce) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(blob(65536)), &h), STATUS_SUCCESS);
  // One buffer per caller, since the escape writes its answer in place. The thread's buffer and
  // status are read only after the join.
  std::vector<uint8_t> r1, r2;
  NTSTATUS s1 = 0, s2 = 0;
  std::thread t([&] {
    Kernel::setCurrentProcess(kProcess);
    s1 = mapBlob(h, r1);
  });
  s2 = mapBlob(h, r2);
  t.join();
  EXPECT_EQ(s1, STATUS_SUCCESS);
  EXPECT_EQ(s2, STATUS_SUCCESS);
  EXPECT_EQ(get<uint64_t>(r1, 24), get<uint64_t>(r2, 24)) << "one mapping per process";
  // Both racing maps succeeded and share one record of the process, so its count is two and two
  // unmaps are needed.
  EXPECT_EQ(unmapBlob(h), STATUS_SUCCESS);
  EXPECT_EQ(unmapBlob(h), STATUS_SUCCESS);
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
}

TEST_F(Allocations, ABlobTheHostRefusedIsRetriedAndItsScanoutFails) {
  // A host-memory blob with a size the host cannot give: the creation fails and the state goes
  // back to idle, so the next request tries again.
  D3DKMT_HANDLE h = 0;
  auto d = blob(4096, 2, 0);
  // Creating the allocation still succeeds, because the host is asked for the blob only at first
  // use; the refusal surfaces in EnsureBlobCreated.
  d.blob_mem = 7;  // no such blob memory
  ASSERT_EQ(m.display->createAllocation(bytes(d), &h), STATUS_SUCCESS);
  SorvanAllocation& a = allocation(h);
  EXPECT_EQ(a.EnsureBlobCreated(1), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(a.BlobCreated());
  EXPECT_EQ(a.EnsureBlobCreated(1), STATUS_UNSUCCESSFUL) << "retried, refused again";
  // Scan-out request for the blob: width at 12, height at 16 and format at 28.
  auto scan = escapeWithHandle(0x105, 36, h);
  put<uint32_t>(scan, 12, 64);
  put<uint32_t>(scan, 16, 16);
  put<uint32_t>(scan, 28, 1);
  EXPECT_EQ(m.display->escape(device, scan), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(m.kernel.sawLine("blob is not created"));
  // The blob still cannot be created, yet the status changes to "not supported": the format is
  // checked before the driver tries to create the blob.
  put<uint32_t>(scan, 28, 101);
  EXPECT_EQ(m.display->escape(device, scan), STATUS_NOT_SUPPORTED) << "not a scan-out format";
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
}

TEST_F(Allocations, ABlobOnTheScanoutShowsItsPixels) {
  D3DKMT_HANDLE h = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(blob(64 * 16 * 4)), &h), STATUS_SUCCESS);
  std::vector<uint8_t> r;
  ASSERT_EQ(mapBlob(h, r), STATUS_SUCCESS);
  auto* user = reinterpret_cast<uint32_t*>(get<uint64_t>(r, 24));
  for (int i = 0; i < 64 * 16; ++i) user[i] = 0xFF000000u | uint32_t(i * 3);
  auto scan = escapeWithHandle(0x105, 36, h);
  put<uint32_t>(scan, 12, 64);
  put<uint32_t>(scan, 16, 16);
  put<uint32_t>(scan, 28, 2);
  // The stride in bytes, 64 pixels * 4. It travels in the request because this blob's own record
  // has no width, height or stride.
  put<uint32_t>(scan, 32, 256);
  size_t before = m.frames.size();
  ASSERT_EQ(m.display->escape(device, scan), STATUS_SUCCESS);
  ASSERT_TRUE(m.waitForFrames(before + 1));
  {
    std::lock_guard guard(m.frameLock);
    const Frame& f = m.frames.back();
    ASSERT_EQ(f.width, 64);
    uint32_t px;
    // Pixel (9, 3) has index 3 * 64 + 9 = 201 and was written as 201 * 3 = 603. Reading a pixel
    // off the first row also checks the stride.
    std::memcpy(&px, &f.pixels[(3 * 64 + 9) * 4], 4);
    EXPECT_EQ(px & 0xFFFFFF, uint32_t((3 * 64 + 9) * 3));
  }
  EXPECT_EQ(unmapBlob(h), STATUS_SUCCESS);
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
}

TEST(SorvanBlobWindow, ABlobWithoutAWindowIsRefused) {
  // A 3D layer without a shared-memory window. The adapter still boots, but it refuses blobs, and
  // its segment lists leave out the window segment.
  Machine m(gpuWith3D("loopback", 0));
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.adapter().SharedMemoryLength(), 0u);
  D3DKMT_HANDLE h = 0;
  EXPECT_EQ(m.display->createAllocation(bytes(blob(4096)), &h), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(m.kernel.sawLine("blob allocation requires shared memory"));
  // Segments: one for version 3, aperture and page table for version 4, base exactly 3 GiB.
  DXGK_SEGMENTDESCRIPTOR3 d3[2]{};
  DXGK_QUERYSEGMENTOUT3 q3{};
  // Segment queries come in two steps: without a descriptor array the driver answers only the
  // count, and with one it fills the descriptors in.
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT3, &q3, sizeof q3), STATUS_SUCCESS);
  EXPECT_EQ(q3.NbSegment, 1u);
  q3.pSegmentDescriptor = d3;
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT3, &q3, sizeof q3), STATUS_SUCCESS);
  EXPECT_EQ(d3[0].BaseAddress.QuadPart, 3ll << 30);
  DXGK_QUERYSEGMENTOUT4 q4{};
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT4, &q4, sizeof q4), STATUS_SUCCESS);
  EXPECT_EQ(q4.NbSegment, 2u);
  m.removeAndCheckClean();
}

TEST_F(Allocations, SegmentsDescribeTheApertureTheWindowAndThePageTable) {
  const uint64_t window = m.adapter().SharedMemoryLength();
  ASSERT_GT(window, 0u);
  DXGK_QUERYSEGMENTOUT3 q3{};
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT3, &q3, 31), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT3, &q3, sizeof q3), STATUS_SUCCESS);
  ASSERT_EQ(q3.NbSegment, 2u);
  DXGK_SEGMENTDESCRIPTOR3 d3[2]{};
  q3.pSegmentDescriptor = d3;
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT3, &q3, sizeof q3), STATUS_SUCCESS);
  EXPECT_EQ(q3.PagingBufferSegmentId, 1u);
  EXPECT_EQ(q3.PagingBufferSize, 0xA000u);
  // The window segment starts at address 0 and the aperture above it, so the aperture's base is
  // the larger of 3 GiB and the window's size. A 256 MiB window leaves the base at 3 GiB, while a
  // window of 4 GiB would push it to 4 GiB, and the two never overlap.
  EXPECT_EQ(uint64_t(d3[0].BaseAddress.QuadPart), std::max<uint64_t>(3ull << 30, window));
  EXPECT_EQ(d3[0].Size, 1ull << 30);
  EXPECT_EQ(d3[0].Flags, DXGK_SEGMENTFLAG_APERTURE | DXGK_SEGMENTFLAG_CACHECOHERENT | DXGK_SEGMENTFLAG_DIRECTFLIP);
  EXPECT_EQ(d3[1].BaseAddress.QuadPart, 0);
  // Never described as smaller than 1 GiB, even when the window is.
  EXPECT_EQ(d3[1].Size, std::max<uint64_t>(window, 1ull << 30));
  EXPECT_EQ(d3[1].Flags, DXGK_SEGMENTFLAG_APERTURE | DXGK_SEGMENTFLAG_CPUVISIBLE);
  ULONGLONG pa = 0;
  ASSERT_TRUE(m.adapter().GetSharedMemoryPhysicalAddress(&pa));
  EXPECT_FALSE(m.adapter().GetSharedMemoryPhysicalAddress(nullptr)) << "no place for the answer";
  EXPECT_EQ(uint64_t(d3[1].CpuTranslatedAddress.QuadPart), pa);
  EXPECT_EQ(pa, m.display->info().bars[davoz::VirtioGPUPCI::hostVisibleBAR].address) << "the window's BAR";

  DXGK_QUERYSEGMENTOUT4 q4{};
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT4, &q4, sizeof q4), STATUS_SUCCESS);
  ASSERT_EQ(q4.NbSegment, 3u);
  std::vector<uint8_t> descriptors(96 * 3, 0xEE);
  q4.pSegmentDescriptor = descriptors.data();
  // One descriptor fewer than the adapter has is refused, and so is a stride of 91 bytes below;
  // the caller must offer room for all three at a sufficient stride.
  q4.NbSegment = 2;
  q4.SegmentDescriptorStride = 96;
  EXPECT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT4, &q4, sizeof q4), STATUS_INVALID_PARAMETER);
  q4.NbSegment = 3;
  q4.SegmentDescriptorStride = 91;
  EXPECT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT4, &q4, sizeof q4), STATUS_INVALID_PARAMETER);
  q4.SegmentDescriptorStride = 96;
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_QUERYSEGMENT4, &q4, sizeof q4), STATUS_SUCCESS);
  DXGK_SEGMENTDESCRIPTOR4 pt;
  // The page table segment is the third, so it starts at 2 * 96 = 192. Descriptors sit at the
  // caller's stride in a byte buffer, hence the copy instead of indexing an array.
  std::memcpy(&pt, descriptors.data() + 2 * 96, sizeof pt);
  EXPECT_EQ(pt.Flags, DXGK_SEGMENTFLAG_CPUVISIBLE | DXGK_SEGMENTFLAG_CACHECOHERENT | DXGK_SEGMENTFLAG_POPULATEDFROMSYSTEMMEMORY);
  EXPECT_GT(pt.Size, 0u);
  EXPECT_EQ(pt.CommitLimit, 0u);
  EXPECT_EQ(pt.SystemMemoryEndAddress, pt.Size);
  EXPECT_EQ(m.adapter().PageTableSegmentId(), 3u);
  DXGK_SEGMENTDESCRIPTOR4 win;
  std::memcpy(&win, descriptors.data() + 96, sizeof win);
  EXPECT_EQ(uint64_t(win.CpuTranslatedAddress.QuadPart), pa) << "descriptors laid out at the caller's stride";

  DXGK_PAGE_TABLE_LEVEL_DESC level{};
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_PAGETABLELEVELDESC, &level, sizeof level), STATUS_SUCCESS);
  EXPECT_EQ(level.PageTableSegmentId, 3u);
  // Ten index bits address 1024 entries, so a table of 16384 bytes has 16 bytes per entry. Two
  // such levels and the 12 bits within a 4 KiB page add up to the 32 address bits that the
  // GPUMMUCAPS query reports.
  EXPECT_EQ(level.PageTableIndexBitCount, 10u);
  EXPECT_EQ(level.PageTableSizeInBytes, 16384u);
}

TEST_F(Allocations, CapabilitiesAnswerTheSchedulerAndTheMemoryManager) {
  DXGK_DRIVERCAPS caps;
  // Filled with a pattern first, so a zero in a reserved field shows that the driver cleared the
  // structure and did not just leave it alone.
  std::memset(&caps, 0xCD, sizeof caps);
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_DRIVERCAPS, &caps, sizeof caps - 1), STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_DRIVERCAPS, &caps, sizeof caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.WDDMVersion, 0x2000u);
  EXPECT_EQ(caps.HighestAcceptableAddress.QuadPart, -1);
  EXPECT_EQ(caps.FlipCaps, 0x12u);
  EXPECT_EQ(caps.SchedulingCaps, 5u);
  EXPECT_EQ(caps.MemoryManagementCaps, 0x68u);
  EXPECT_EQ(caps.NbAsymetricProcessingNodes, 2u);
  EXPECT_EQ(caps.GraphicsPreemptionGranularity, 100u);
  EXPECT_EQ(caps.SupportDirectFlip, 1);
  EXPECT_EQ(caps.SupportNonVGA, (m.adapter().Flags() & SORVAN_FLAG_VGA) ? 1 : 0);
  EXPECT_EQ(caps.Reserved[0], 0) << "the rest zeroed";

  struct Case {
    DXGK_QUERYADAPTERINFOTYPE type;
    UINT size;
    NTSTATUS status;
  };
  std::vector<uint8_t> out(64, 0);
  // Each answer has a smallest accepted size, tested one byte below it and exactly at it: 8, 24
  // and 20 bytes. A query type the driver does not know is refused even though the buffer is large
  // enough.
  for (Case c : {Case{DXGKQAITYPE_HISTORYBUFFERPRECISION, 7, STATUS_BUFFER_TOO_SMALL},
                 Case{DXGKQAITYPE_HISTORYBUFFERPRECISION, 8, STATUS_SUCCESS},
                 Case{DXGKQAITYPE_GPUMMUCAPS, 23, STATUS_BUFFER_TOO_SMALL}, Case{DXGKQAITYPE_GPUMMUCAPS, 24, STATUS_SUCCESS},
                 Case{DXGKQAITYPE_PHYSICALADAPTERCAPS, 19, STATUS_BUFFER_TOO_SMALL},
                 Case{DXGKQAITYPE_PHYSICALADAPTERCAPS, 20, STATUS_SUCCESS},
                 Case{DXGKQAITYPE_DISPLAY_DRIVERCAPS_EXTENSION, 4, STATUS_SUCCESS},
                 Case{DXGKQAITYPE_SEGMENTMEMORYSTATE, 64, STATUS_NOT_SUPPORTED}})
    EXPECT_EQ(m.display->queryAdapterInfo(c.type, out.data(), c.size), c.status) << c.type << " " << c.size;
  DXGK_GPUMMUCAPS mmu{};
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_GPUMMUCAPS, &mmu, sizeof mmu), STATUS_SUCCESS);
  EXPECT_EQ(mmu.Flags, 0x10u);
  EXPECT_EQ(mmu.VirtualAddressBitCount, 32u);
  EXPECT_EQ(mmu.PageTableLevelCount, 2u);
  DXGK_PHYSICALADAPTERCAPS phys{};
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_PHYSICALADAPTERCAPS, &phys, sizeof phys), STATUS_SUCCESS);
  EXPECT_EQ(phys.NumExecutionNodes, 2u);
  EXPECT_EQ(phys.PagingNodeIndex, 1u);
  EXPECT_EQ(phys.Flags, 2u);
}

// Adds a mapped blob source and a paged-in 2D destination to the fixture and drives the CPU copy
// through staging, patch and submission. A test calls make first; clear takes both allocations
// down again.
struct CpuCopy : Allocations {
  // A mappable blob source of 64 x 16 in `format`, filled with pixel i = 0xAABBCC00 + i, and a
  // paged-in 2D destination of the same size.
  void make(uint32_t srcFormat, uint32_t dstFormat, uint32_t srcWidth = 64) {
    auto d = blob(64 * 16 * 4);
    d.format = srcFormat;
    d.width = srcWidth;
    d.height = 16;
    // 64 * 4 bytes, fixed whatever srcWidth says, so a test can declare an odd width without
    // moving the rows. The whole image is 256 * 16 = 4096 bytes, which is why one page is enough
    // for the destination.
    d.stride = 256;
    ASSERT_EQ(m.display->createAllocation(bytes(d), &srcHandle), STATUS_SUCCESS);
    std::vector<uint8_t> r;
    ASSERT_EQ(mapBlob(srcHandle, r), STATUS_SUCCESS);
    srcPixels = reinterpret_cast<uint32_t*>(get<uint64_t>(r, 24));
    for (uint32_t i = 0; i < 64 * 16; ++i) srcPixels[i] = 0xAABBCC00u + i;
    ASSERT_EQ(m.display->createAllocation(bytes(texture(64, 16, dstFormat)), &dstHandle), STATUS_SUCCESS);
    dstPixels = pageIn(allocation(dstHandle), 1);
    ASSERT_NE(dstPixels, nullptr);
  }
  // Waits for submitted buffers, then destroys both allocations.
  void clear() {
    m.kernel.flushDpcs();
    if (srcHandle) {
      // The source may have been created without getting mapped; then there is no map to undo.
      if (srcPixels) {
        EXPECT_EQ(unmapBlob(srcHandle), STATUS_SUCCESS);
      }
      EXPECT_EQ(m.display->destroyAllocation(srcHandle), STATUS_SUCCESS);
    }
    if (dstHandle) {
      EXPECT_EQ(m.display->destroyAllocation(dstHandle), STATUS_SUCCESS);
    }
    // Freed after the destination allocation is gone, because until then the aperture mapping
    // refers to this memory.
    if (dstPixels) MmFreeContiguousMemory(dstPixels);
    // Reset so that clear can run again: a test may call it between cases, and TearDown calls it
    // once more.
    srcHandle = dstHandle = 0;
    dstPixels = srcPixels = nullptr;
  }
  void TearDown() override {
    // The allocations have to go before the base fixture destroys the device and removes the
    // adapter.
    clear();
    Allocations::TearDown();
  }
  // Stages the copy in a new command parked in a DMA buffer's private data, patches it (the
  // mapping) and submits the buffer; the status of the staging or the patch.
  NTSTATUS present(const RECT& srcRect, const RECT& dstRect, const std::vector<RECT>& rects, uint32_t fence = 1) {
    auto* cmd = new SorvanCommand(&m.adapter());
    NTSTATUS s = cmd->SetCpuCopyBlt(&allocation(srcHandle), &allocation(dstHandle), &srcRect, &dstRect,
                                    rects.empty() ? nullptr : rects.data(), static_cast<ULONG>(rects.size()));
    // A command that could not be staged was never parked, so it is still this function's to
    // delete. After a submission it is not deleted here.
    if (!NT_SUCCESS(s)) {
      delete cmd;
      return s;
    }
    // Read now, because the command may be finished and gone once the buffer is submitted.
    stored = cmd->CpuCopy().rectCount;
    if (stored) storedFirst = cmd->CpuCopy().rects[0];
    void* priv[1] = {cmd};
    // Tells the command which private-data slot it is parked in, the same slot that the patch and
    // the submission read it from.
    cmd->m_PrivSlot = reinterpret_cast<void* volatile*>(priv);
    DXGKARG_PATCH patch{};
    patch.hContext = device;
    patch.pDmaBufferPrivateData = priv;
    patch.DmaBufferPrivateDataSize = 8;
    // The patch's status is the one returned, but the buffer is submitted either way, since a
    // buffer must complete even when its copy cannot be done.
    s = m.display->ddi().DxgkDdiPatch(m.display->context(), &patch);
    DXGKARG_SUBMITCOMMAND sub{};
    sub.hContext = device;
    sub.pDmaBufferPrivateData = priv;
    sub.DmaBufferPrivateDataSize = 8;
    sub.SubmissionFenceId = fence;
    EXPECT_EQ(m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub), STATUS_SUCCESS);
    return s;
  }
  D3DKMT_HANDLE srcHandle = 0, dstHandle = 0;
  uint32_t* srcPixels = nullptr;
  uint32_t* dstPixels = nullptr;
  ULONG stored = 0;
  RECT storedFirst{};
};

// Keeps the top byte and bits 8 to 15 and exchanges the other two: 0xAABBCC05 becomes 0xAA05CCBB.
uint32_t swapRB(uint32_t p) { return (p & 0xFF00FF00u) | (p >> 16 & 0xFF) | (p & 0xFF) << 16; }

TEST_F(CpuCopy, BGRAToRGBXSwapsRedAndBlueAtTheOffset) {
  // A pair that needs the channels swapped. Source pixel (10, 2) has index 138 and holds
  // 0xAABBCC8A, so the destination's first pixel must be 0xAA8ACCBB.
  make(1, 134);
  // Source (10, 2)-(20, 6) lands at (0, 0)-(10, 4).
  ASSERT_EQ(present({10, 2, 20, 6}, {0, 0, 10, 4}, {}), STATUS_SUCCESS);
  EXPECT_EQ(dstPixels[0], swapRB(srcPixels[2 * 64 + 10]));
  EXPECT_EQ(dstPixels[3 * 64 + 9], swapRB(srcPixels[5 * 64 + 19]));
  EXPECT_EQ(dstPixels[3 * 64 + 10], 0u) << "nothing right of the rectangle";
  EXPECT_EQ(dstPixels[4 * 64], 0u) << "nothing below it";
}

TEST_F(CpuCopy, AWidthPastTheSignedRangeIsClippedToTheMappingNotRefused) {
  // The private data's width is a u32; above 2^31 it is still a width, and the rows copied are
  // bounded by the mapping, not by a sign.
  make(1, 1, 0x80000001u);
  ASSERT_EQ(present({2, 1, 6, 2}, {2, 1, 6, 2}, {}, 5), STATUS_SUCCESS);
  EXPECT_EQ(dstPixels[64 + 2], srcPixels[64 + 2]);
  EXPECT_EQ(dstPixels[64 + 5], srcPixels[64 + 5]);
  EXPECT_EQ(dstPixels[64 + 6], 0u) << "nothing right of the rectangle";
  EXPECT_FALSE(m.kernel.sawLine("BLT CPU-copy failed in SubmitCommand"));
}

TEST_F(CpuCopy, FormatPairsChooseTheirCopyOrAreRefused) {
  struct Case {
    uint32_t src, dst;
    bool copies, swaps;
  };
  // Formats of one layout class copy unchanged; ARGB into RGBA has no conversion.
  for (Case c : {Case{2, 1, true, false}, Case{67, 134, true, false}, Case{3, 67, false, false}}) {
    SCOPED_TRACE(std::to_string(c.src) + " -> " + std::to_string(c.dst));
    make(c.src, c.dst);
    // Succeeds even for the pair without a conversion: staging and patch do not judge the formats,
    // and the refusal shows only when the buffer runs, in the log and in the untouched
    // destination.
    ASSERT_EQ(present({0, 0, 8, 8}, {0, 0, 8, 8}, {}), STATUS_SUCCESS);
    EXPECT_EQ(dstPixels[7 * 64 + 7], c.copies ? srcPixels[7 * 64 + 7] : 0u);
    if (!c.copies) {
      EXPECT_TRUE(m.kernel.sawLine("reason=unsupported_format_pair"));
    }
    // make overwrites the handles and pointers, so the pair of this case has to be given back
    // before the next.
    clear();
  }
}

TEST_F(CpuCopy, ANegativeRectangleFailsTheCopyButTheBufferStillCompletes) {
  make(1, 1);
  // Both rectangles are 9 x 8, so their sizes agree and the negative left edge is the only thing
  // wrong. The logged 0xc000000d is STATUS_INVALID_PARAMETER.
  ASSERT_EQ(present({-1, 0, 8, 8}, {0, 0, 9, 8}, {}, 7), STATUS_SUCCESS);
  EXPECT_EQ(dstPixels[0], 0u);
  EXPECT_TRUE(m.kernel.sawLine("BLT CPU-copy failed in SubmitCommand status=0xc000000d fence=7"));
  bool retired = false;
  // The completion interrupt comes from another thread. It is polled for up to 1000 * 10 ms, that
  // is about ten seconds, before the test gives up.
  for (int tries = 0; tries < 1000 && !retired; ++tries) {
    for (auto& n : m.display->interrupts())
      retired |= n.InterruptType == DXGK_INTERRUPT_DMA_COMPLETED && n.DmaCompleted.SubmissionFenceId == 7;
    if (!retired) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(retired) << "the buffer's own completion still arrives";
}

TEST_F(CpuCopy, ARegionPastAMappingCopiesNothing) {
  // 17 rows of 256 bytes need 4352 bytes; the destination is paged in with one page only.
  auto d = blob(64 * 17 * 4);
  d.format = 1;
  d.width = 64;
  d.height = 17;
  ASSERT_EQ(m.display->createAllocation(bytes(d), &srcHandle), STATUS_SUCCESS);
  std::vector<uint8_t> r;
  ASSERT_EQ(mapBlob(srcHandle, r), STATUS_SUCCESS);
  srcPixels = reinterpret_cast<uint32_t*>(get<uint64_t>(r, 24));
  for (uint32_t i = 0; i < 64 * 17; ++i) srcPixels[i] = 0xFF000000u | i;
  ASSERT_EQ(m.display->createAllocation(bytes(texture(64, 17, 1)), &dstHandle), STATUS_SUCCESS);
  // Only the destination is too small: the source blob rounds up to 16384 bytes, well over the
  // 4352 needed.
  dstPixels = pageIn(allocation(dstHandle), 1);
  ASSERT_NE(dstPixels, nullptr);
  // The bounds are checked for the whole region before copying, so the failure is logged at
  // submission while the staging and the patch succeed.
  ASSERT_EQ(present({0, 0, 64, 17}, {0, 0, 64, 17}, {}), STATUS_SUCCESS);
  EXPECT_TRUE(m.kernel.sawLine("bounds skip"));
  EXPECT_TRUE(m.kernel.sawLine("BLT CPU-copy failed in SubmitCommand status=0xc000000d"));
  // One row fewer fits exactly and copies.
  ASSERT_EQ(present({0, 0, 64, 16}, {0, 0, 64, 16}, {}, 2), STATUS_SUCCESS);
  // The last pixel of row 15 ends at byte 16 * 256 = 4096, the very end of the page.
  EXPECT_EQ(dstPixels[15 * 64 + 63], srcPixels[15 * 64 + 63]);
}

TEST_F(CpuCopy, MoreThan64RectanglesCollapseIntoTheirBoundingBox) {
  make(1, 1);
  std::vector<RECT> rects;
  // Single-pixel rectangles, eight to a row. The 65th, i = 64, is alone at (0, 8), which makes the
  // bounding box 8 wide and 9 high.
  for (int i = 0; i < 65; ++i) rects.push_back({i % 8, i / 8, i % 8 + 1, i / 8 + 1});
  ASSERT_EQ(present({0, 0, 64, 16}, {0, 0, 64, 16}, rects), STATUS_SUCCESS);
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(storedFirst.left, 0);
  EXPECT_EQ(storedFirst.top, 0);
  EXPECT_EQ(storedFirst.right, 8);
  EXPECT_EQ(storedFirst.bottom, 9);
  // Pixel (7, 8) lies in the box but in none of the 65 rectangles, so finding it copied shows that
  // the collapse widens what is copied.
  EXPECT_EQ(dstPixels[8 * 64 + 7], srcPixels[8 * 64 + 7]) << "inside the box";
  EXPECT_EQ(dstPixels[8 * 64 + 8], 0u) << "outside it";
}

TEST_F(CpuCopy, StagingRefusesABlobDestinationAndPatchWithNothingStagedSucceeds) {
  make(1, 1);
  auto* cmd = new SorvanCommand(&m.adapter());
  RECT r{0, 0, 4, 4};
  // The arguments are swapped on purpose: the blob is the destination here.
  EXPECT_EQ(cmd->SetCpuCopyBlt(&allocation(dstHandle), &allocation(srcHandle), &r, &r, nullptr, 0), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(cmd->SetCpuCopyBlt(nullptr, &allocation(dstHandle), &r, &r, nullptr, 0), STATUS_INVALID_PARAMETER);
  // Mapping with nothing staged is an error when asked for directly, but the patch DDI below
  // treats it as nothing to do, since not every buffer carries a copy.
  EXPECT_EQ(cmd->MapCpuCopyBlt(0), STATUS_NOT_FOUND);
  void* priv[1] = {cmd};
  DXGKARG_PATCH patch{};
  patch.pDmaBufferPrivateData = priv;
  patch.DmaBufferPrivateDataSize = 8;
  EXPECT_EQ(m.display->ddi().DxgkDdiPatch(m.display->context(), &patch), STATUS_SUCCESS);
  EXPECT_EQ(m.display->ddi().DxgkDdiPatch(m.display->context(), nullptr), STATUS_INVALID_PARAMETER);
  // A 2D source that is not paged in has no kernel address: the refresh fails unless tolerant.
  D3DKMT_HANDLE unpaged = 0;
  ASSERT_EQ(m.display->createAllocation(bytes(texture(64, 16, 1)), &unpaged), STATUS_SUCCESS);
  // Staging does not need a kernel address; the lack of one shows only when the patch maps the
  // copy.
  ASSERT_EQ(cmd->SetCpuCopyBlt(&allocation(unpaged), &allocation(dstHandle), &r, &r, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(m.display->ddi().DxgkDdiPatch(m.display->context(), &patch), STATUS_NOT_MAPPED_DATA);
  // The failed patch left the copy staged, so the same command can be tried again. Now the patch
  // succeeds by giving the copy up.
  cmd->SetCpuCopyTolerant();
  EXPECT_EQ(m.display->ddi().DxgkDdiPatch(m.display->context(), &patch), STATUS_SUCCESS);
  EXPECT_FALSE(cmd->CpuCopy().staged) << "a tolerant command drops the copy";
  // Never submitted, so the test still owns it.
  delete cmd;
  EXPECT_EQ(m.display->destroyAllocation(unpaged), STATUS_SUCCESS);
}

// The display kernel's path: the device opens both allocations, presents a blit, patches
// the buffer (the mapping) and submits it.
struct Presents : CpuCopy {
  // Opens an allocation on the fixture's device and remembers the device's handle, so that
  // TearDown can close it before the allocation is destroyed. A test that closes one itself must
  // take it out of the list.
  HANDLE open(D3DKMT_HANDLE h) {
    DXGK_OPENALLOCATIONINFO info{h, nullptr, 0, nullptr};
    DXGKARG_OPENALLOCATION args{1, &info, nullptr, 0, 0};
    EXPECT_EQ(m.display->ddi().DxgkDdiOpenAllocation(device, &args), STATUS_SUCCESS);
    opened.push_back(info.hDeviceSpecificAllocation);
    return info.hDeviceSpecificAllocation;
  }
  void TearDown() override {
    // Finishes submitted work before the handles it may refer to are closed.
    m.kernel.flushDpcs();
    DXGKARG_CLOSEALLOCATION close{static_cast<UINT>(opened.size()), opened.data()};
    EXPECT_EQ(m.display->ddi().DxgkDdiCloseAllocation(device, &close), STATUS_SUCCESS);
    CpuCopy::TearDown();
  }
  std::vector<HANDLE> opened;
};

TEST_F(Presents, AVenusBlitIsCopiedByTheCpuWhenTheBufferRuns) {
  make(1, 134);
  DXGK_ALLOCATIONLIST list[3] = {};
  // Present takes the source from entry 1 and the destination from entry 2; entry 0 stays empty.
  list[1].hDeviceSpecificAllocation = open(srcHandle);
  list[2].hDeviceSpecificAllocation = open(dstHandle);
  std::vector<uint8_t> dma(64);
  void* priv[1] = {nullptr};
  D3DDDI_PATCHLOCATIONLIST patches[4] = {};
  patches[0].SlotId = 0xAB000000u;
  RECT sub[2] = {{0, 0, 4, 4}, {8, 8, 12, 12}};
  DXGKARG_PRESENT p{};
  p.pDmaBuffer = dma.data();
  p.DmaSize = 64;
  p.pDmaBufferPrivateData = priv;
  p.DmaBufferPrivateDataSize = 8;
  p.pAllocationList = list;
  p.AllocationListSize = 3;
  p.pPatchLocationListOut = patches;
  p.PatchLocationListOutSize = 4;
  p.SrcRect = {0, 0, 64, 16};
  p.DstRect = {0, 0, 64, 16};
  p.SubRectCnt = 2;
  p.pDstSubRects = sub;
  p.Flags = DXGK_PRESENTFLAGS_BLT;
  ASSERT_EQ(m.display->ddi().DxgkDdiPresent(device, &p), STATUS_SUCCESS);
  ASSERT_NE(priv[0], nullptr) << "the command waits in the private data";
  // The size comes back as the room left: 64 - 8. The patch list works the same way, with 2 of 4
  // entries left after one for the source and one for the destination.
  EXPECT_EQ(p.DmaSize, 56u) << "one no-op packet";
  EXPECT_EQ(p.PatchLocationListOutSize, 2u);
  EXPECT_EQ(patches[0].AllocationIndex, 1u);
  EXPECT_EQ(patches[0].SlotId, 0xAB000001u) << "the reserved byte kept";
  EXPECT_EQ(patches[1].DriverId, 2u);
  EXPECT_FALSE(static_cast<SorvanCommand*>(priv[0])->CpuCopy().mapped) << "neither resident nor kernel-mapped yet";

  DXGKARG_PATCH patch{};
  patch.hContext = device;
  patch.pDmaBufferPrivateData = priv;
  patch.DmaBufferPrivateDataSize = 8;
  ASSERT_EQ(m.display->ddi().DxgkDdiPatch(m.display->context(), &patch), STATUS_SUCCESS);
  DXGKARG_SUBMITCOMMAND submit{};
  submit.hContext = device;
  submit.DmaBufferSubmissionEndOffset = 8;
  submit.pDmaBufferPrivateData = priv;
  submit.DmaBufferPrivateDataSize = 8;
  submit.SubmissionFenceId = 3;
  ASSERT_EQ(m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &submit), STATUS_SUCCESS);
  // Source and destination rectangles are equal, so each pixel keeps its position. (3, 3) and (9,
  // 9) lie in the two sub-rectangles and (5, 5) in neither.
  EXPECT_EQ(dstPixels[3 * 64 + 3], swapRB(srcPixels[3 * 64 + 3]));
  EXPECT_EQ(dstPixels[9 * 64 + 9], swapRB(srcPixels[9 * 64 + 9]));
  EXPECT_EQ(dstPixels[5 * 64 + 5], 0u) << "between the two rectangles";
}

TEST_F(Presents, FlipsCarryTheSourceAndRefuseWhatCannotBeScannedOut) {
  auto d = blob(64 * 16 * 4);
  d.format = 100;
  d.width = 64;
  d.height = 16;
  d.stride = 256;
  d.offset = 512;
  ASSERT_EQ(m.display->createAllocation(bytes(d), &srcHandle), STATUS_SUCCESS);
  D3DKMT_HANDLE bad = 0;
  // Format 101 does not stop the allocation from being created; only presenting it by a flip is
  // refused.
  d.format = 101;
  ASSERT_EQ(m.display->createAllocation(bytes(d), &bad), STATUS_SUCCESS);
  DXGK_ALLOCATIONLIST list[2] = {};
  list[1].hDeviceSpecificAllocation = open(srcHandle);
  std::vector<uint8_t> dma(64, 0xEE);
  void* priv[1] = {nullptr};
  DXGKARG_PRESENT p{};
  p.pDmaBuffer = dma.data();
  // One byte less than the flip needs: an 8-byte header and 40 bytes of payload.
  p.DmaSize = 47;
  p.pDmaBufferPrivateData = priv;
  p.DmaBufferPrivateDataSize = 8;
  p.pAllocationList = list;
  p.AllocationListSize = 2;
  p.Flags = DXGK_PRESENTFLAGS_FLIP;
  EXPECT_EQ(m.display->ddi().DxgkDdiPresent(device, &p), STATUS_INVALID_USER_BUFFER);
  p.DmaSize = 64;
  ASSERT_EQ(m.display->ddi().DxgkDdiPresent(device, &p), STATUS_SUCCESS);
  // Two header words, type 4 and length 40, then ten payload words. The stride and the offset come
  // from the allocation's record, and 64 - 48 leaves 16 bytes.
  uint32_t packet[12];
  std::memcpy(packet, dma.data(), sizeof packet);
  EXPECT_EQ(packet[0], 4u);
  EXPECT_EQ(packet[1], 40u);
  EXPECT_EQ(packet[3], allocation(srcHandle).ResourceId());
  EXPECT_EQ(packet[4], 64u);
  EXPECT_EQ(packet[8], 1u) << "is-blob";
  EXPECT_EQ(packet[9], 100u) << "the format as stored";
  EXPECT_EQ(packet[10], 256u);
  EXPECT_EQ(packet[11], 512u);
  EXPECT_EQ(p.DmaSize, 16u);
  auto* parked = static_cast<SorvanCommand*>(priv[0]);
  // The command was never submitted, so the test releases the DMA copy it holds and then the
  // command itself.
  SorvanFree(parked->m_Dma);
  delete parked;

  list[1].hDeviceSpecificAllocation = open(bad);
  priv[0] = nullptr;
  p.pDmaBuffer = dma.data();
  p.DmaSize = 64;
  EXPECT_EQ(m.display->ddi().DxgkDdiPresent(device, &p), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(priv[0], nullptr) << "no command left behind";
  m.kernel.flushDpcs();
  DXGKARG_CLOSEALLOCATION close{1, &opened.back()};
  EXPECT_EQ(m.display->ddi().DxgkDdiCloseAllocation(device, &close), STATUS_SUCCESS);
  // Closed just above, so it must leave the list or TearDown would close it a second time.
  opened.pop_back();
  EXPECT_EQ(m.display->destroyAllocation(bad), STATUS_SUCCESS);
}

TEST_F(Presents, AColorFillWritesOneNoOp) {
  std::vector<uint8_t> dma(32, 0xEE);
  void* priv[1] = {nullptr};
  DXGKARG_PRESENT p{};
  p.pDmaBuffer = dma.data();
  p.DmaSize = 32;
  p.pDmaBufferPrivateData = priv;
  p.DmaBufferPrivateDataSize = 8;
  p.Flags = DXGK_PRESENTFLAGS_COLORFILL;
  ASSERT_EQ(m.display->ddi().DxgkDdiPresent(device, &p), STATUS_SUCCESS);
  // A no-op is a bare header with type 0 and length 0, eight zero bytes. The pattern byte behind
  // it shows that nothing more was written.
  EXPECT_EQ(std::count(dma.begin(), dma.begin() + 8, 0), 8);
  EXPECT_EQ(dma[8], 0xEE);
  EXPECT_EQ(p.DmaSize, 24u);
  DXGKARG_SUBMITCOMMAND submit{};
  submit.hContext = device;
  submit.DmaBufferSubmissionEndOffset = 8;
  submit.pDmaBufferPrivateData = priv;
  submit.DmaBufferPrivateDataSize = 8;
  submit.SubmissionFenceId = 1;
  EXPECT_EQ(m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &submit), STATUS_SUCCESS);
}

TEST_F(Presents, OpeningAnUnknownHandleUndoesTheOthers) {
  make(1, 1);
  DXGK_OPENALLOCATIONINFO info[3] = {{srcHandle, nullptr, 0, nullptr}, {dstHandle, nullptr, 0, nullptr},
                                     {0x7777, nullptr, 0, nullptr}};
  DXGKARG_OPENALLOCATION args{3, info, nullptr, 0, 0};
  // The first two entries are good and were opened before the third failed. The driver closes them
  // again and clears their handles, so the caller has nothing to close after a failed call.
  EXPECT_EQ(m.display->ddi().DxgkDdiOpenAllocation(device, &args), STATUS_INVALID_HANDLE);
  EXPECT_EQ(info[0].hDeviceSpecificAllocation, nullptr);
  EXPECT_EQ(info[1].hDeviceSpecificAllocation, nullptr);
  EXPECT_TRUE(m.kernel.sawLine("missing allocation handle"));
}


// The render DDI: packets copied one by one, each checked; the stream's allocations busy until
// its buffer completes.
struct Renders : Presents {
  struct Stream {
    std::vector<uint8_t> bytes;
    // Appends an 8-byte header and its payload. The extra bytes count in the length, so nine words
    // and 3 extra bytes make a packet of 39, a length that whole words cannot give. It returns
    // itself for chaining.
    Stream& packet(uint32_t type, std::vector<uint32_t> words, size_t extra = 0) {
      uint32_t h[2] = {type, static_cast<uint32_t>(words.size() * 4 + extra)};
      bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + 8);
      bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(words.data()),
                   reinterpret_cast<uint8_t*>(words.data()) + words.size() * 4);
      bytes.insert(bytes.end(), extra, 0x5A);
      return *this;
    }
  };
  // Payload of a flip packet: resource id, width and height in words 1 to 3, the blob flag in word
  // 6 and the format in word 7. These are words 8 and 9 of the whole packet, after the header.
  // Short payloads get only the words they have.
  static std::vector<uint32_t> flip(uint32_t isBlob, uint32_t format, size_t words = 10) {
    std::vector<uint32_t> f(words, 0);
    f[1] = 7;
    f[2] = 64;
    f[3] = 16;
    if (words > 6) f[6] = isBlob;
    if (words > 7) f[7] = format;
    return f;
  }
  NTSTATUS render(HANDLE dev, const Stream& s, void** priv, UINT dmaSize = 4096, DXGK_ALLOCATIONLIST* list = nullptr,
                  UINT listSize = 0) {
    dma.assign(dmaSize, 0xEE);
    DXGKARG_RENDER r{};
    r.pCommand = s.bytes.data();
    r.CommandLength = static_cast<UINT>(s.bytes.size());
    r.pDmaBuffer = dma.data();
    r.DmaSize = dmaSize;
    r.pDmaBufferPrivateData = priv;
    r.DmaBufferPrivateDataSize = 8;
    r.pAllocationList = list;
    r.AllocationListSize = listSize;
    // Makes the bytes readable as the calling process's memory while the render runs; without it
    // the driver's guarded read would fault.
    UserMemory commands(m.kernel, s.bytes.data(), s.bytes.size());
    NTSTATUS st = m.display->ddi().DxgkDdiRender(dev, &r);
    // Kept for the tests: the driver reduces the size by what it wrote and leaves it alone when it
    // refuses.
    left = r.DmaSize;
    return st;
  }
  NTSTATUS submit(void** priv, UINT end, UINT fence) {
    DXGKARG_SUBMITCOMMAND sub{};
    sub.hContext = device;
    sub.DmaBufferSubmissionEndOffset = end;
    sub.pDmaBufferPrivateData = priv;
    sub.DmaBufferPrivateDataSize = 8;
    sub.SubmissionFenceId = fence;
    return m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub);
  }
  // Asks through the escape whether the allocation is busy. A nonzero wait blocks until it is
  // idle, so use it only when something submitted will complete.
  uint32_t busy(D3DKMT_HANDLE h, uint32_t wait) {
    auto b = escapeWithHandle(0x101, 12, h);
    put<uint32_t>(b, 8, wait);
    EXPECT_EQ(m.display->escape(device, b), STATUS_SUCCESS);
    return get<uint32_t>(b, 12);
  }
  std::vector<uint8_t> dma;
  UINT left = 0;
};

TEST_F(Renders, EachPacketIsCheckedBeforeItIsCopied) {
  HANDLE noContext = nullptr, virgl = nullptr;
  ASSERT_EQ(m.display->createDevice(kProcess, &noContext), STATUS_SUCCESS);
  ASSERT_EQ(m.display->createDevice(kProcess, &virgl), STATUS_SUCCESS);
  auto init = escapeWithHandle(0x200, 4, 2);
  ASSERT_EQ(m.display->escape(virgl, init), STATUS_SUCCESS);
  Stream truncatedHeader;
  truncatedHeader.bytes = {0, 0, 0, 0};
  Stream overlong;
  overlong.packet(1, {1, 2});
  // Byte 4 is the low byte of the packet's length. It was 8 and now claims 4 bytes that the buffer
  // does not have.
  overlong.bytes[4] = 12;  // claims more payload than the buffer holds
  struct Case {
    const char* name;
    HANDLE dev;
    Stream stream;
    NTSTATUS want;
    UINT dmaSize = 4096;
  };
  // Ring packets need a Venus context, a ring from 1 to 63, a zero second word and at least one
  // word of stream. A flip needs 40 bytes, and its format matters only for blobs. The last size
  // pair is the exact fit: 8 bytes for the empty packet and 8 + 12 for the other make 28, so 27 is
  // too small.
  const Case cases[] = {
      {"ring 1", device, Stream().packet(5, {1, 0, 0xAA}), STATUS_SUCCESS},
      {"ring 63", device, Stream().packet(5, {63, 0, 0xAA}), STATUS_SUCCESS},
      {"ring 0", device, Stream().packet(5, {0, 0, 0xAA}), STATUS_INVALID_PARAMETER},
      {"ring 64", device, Stream().packet(5, {64, 0, 0xAA}), STATUS_INVALID_PARAMETER},
      {"reserved word set", device, Stream().packet(5, {1, 1, 0xAA}), STATUS_INVALID_PARAMETER},
      {"ring packet without a stream", device, Stream().packet(5, {1, 0}), STATUS_INVALID_PARAMETER},
      {"ring packet of a virgl context", virgl, Stream().packet(5, {1, 0, 0xAA}), STATUS_INVALID_PARAMETER},
      {"ring packet without a context", noContext, Stream().packet(5, {1, 0, 0xAA}), STATUS_INVALID_PARAMETER},
      {"flip of 39 bytes", device, Stream().packet(4, flip(0, 0, 9), 3), STATUS_INVALID_USER_BUFFER},
      {"blob flip in format 101", device, Stream().packet(4, flip(1, 101)), STATUS_NOT_SUPPORTED},
      {"blob flip in format 100", device, Stream().packet(4, flip(1, 100)), STATUS_SUCCESS},
      {"flip of a 2D resource in any format", device, Stream().packet(4, flip(0, 101)), STATUS_SUCCESS},
      {"truncated header", device, truncatedHeader, STATUS_INVALID_USER_BUFFER},
      {"payload past the command buffer", device, overlong, STATUS_INVALID_USER_BUFFER},
      {"packet past the DMA buffer", device, Stream().packet(0, {}).packet(1, {1, 2, 3}), STATUS_INVALID_USER_BUFFER, 27},
      {"packets filling the DMA buffer", device, Stream().packet(0, {}).packet(1, {1, 2, 3}), STATUS_SUCCESS, 28},
      {"unknown types pass to the submission's check", device, Stream().packet(9, {1}), STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* priv[1] = {nullptr};
    ASSERT_EQ(render(c.dev, c.stream, priv, c.dmaSize), c.want);
    if (c.want != STATUS_SUCCESS) {
      EXPECT_EQ(priv[0], nullptr) << "no command left behind";
      // The first packet of a refused stream may already have been copied, but the caller sees no
      // progress.
      EXPECT_EQ(left, c.dmaSize) << "the DMA buffer pointer did not move";
      continue;
    }
    ASSERT_NE(priv[0], nullptr);
    EXPECT_EQ(left, c.dmaSize - c.stream.bytes.size());
    EXPECT_TRUE(std::equal(c.stream.bytes.begin(), c.stream.bytes.end(), dma.begin())) << "copied as read";
    // Rendered but never submitted, so the command is given up here instead of by a completion.
    static_cast<SorvanCommand*>(priv[0])->Discard();
  }
  EXPECT_TRUE(m.kernel.sawLine("rejected GPU timeline packet: ring=64 reserved=0"));
  EXPECT_TRUE(m.kernel.sawLine("component=Render reason=unsupported_blob_scanout_format action=reject format=101"));
  EXPECT_EQ(m.display->destroyDevice(noContext), STATUS_SUCCESS);
  EXPECT_EQ(m.display->destroyDevice(virgl), STATUS_SUCCESS);
}

// The command buffer is the user-mode driver's memory, read only through the guarded copy: a
// buffer the calling process has not mapped, or has mapped only in part, is refused where the
// read faults, with nothing left behind.
TEST_F(Renders, ACommandBufferTheCallerCannotReadIsRefused) {
  const Stream two = Stream().packet(0, {}).packet(1, {1, 2, 3});  // 8 + 20 bytes
  struct Case {
    const char* name;
    uint32_t process;  // whose memory the bytes are
    size_t mapped;     // how many of them, from the start
    NTSTATUS want;
  };
  // The second header takes bytes 8 to 15 and its payload 16 to 27. With 12 bytes mapped the fault
  // comes in the middle of that header, and with 24 in the payload, each time after a first packet
  // that could be read.
  const Case cases[] = {
      {"all of it the caller's", kProcess, 28, STATUS_SUCCESS},
      {"kernel memory", kProcess, 0, STATUS_INVALID_PARAMETER},
      {"another process's memory", kProcess + 1, 28, STATUS_INVALID_PARAMETER},
      {"second header unmapped", kProcess, 12, STATUS_INVALID_PARAMETER},
      {"second payload cut short", kProcess, 24, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is searched below for the copy's message, and one left by an earlier case would be
    // found too.
    m.kernel.clearLines();
    dma.assign(4096, 0xEE);
    void* priv[1] = {nullptr};
    DXGKARG_RENDER r{};
    r.pCommand = two.bytes.data();
    r.CommandLength = static_cast<UINT>(two.bytes.size());
    r.pDmaBuffer = dma.data();
    r.DmaSize = 4096;
    r.pDmaBufferPrivateData = priv;
    r.DmaBufferPrivateDataSize = 8;
    auto* bytes = const_cast<uint8_t*>(two.bytes.data());
    // Registered by hand rather than with UserMemory, because the owning process and the mapped
    // length differ from case to case.
    if (c.mapped) m.kernel.addUserRange(c.process, bytes, c.mapped);
    NTSTATUS st = m.display->ddi().DxgkDdiRender(device, &r);
    if (c.mapped) m.kernel.removeUserRange(c.process, bytes);
    EXPECT_EQ(st, c.want);
    EXPECT_EQ(m.kernel.sawLine("<---> SorvanDevice::Render Usermode copy exception"), c.want != STATUS_SUCCESS);
    if (c.want != STATUS_SUCCESS) {
      EXPECT_EQ(priv[0], nullptr) << "no command left behind";
      EXPECT_EQ(r.DmaSize, 4096u) << "the DMA buffer pointer did not move";
    } else {
      ASSERT_NE(priv[0], nullptr);
      EXPECT_TRUE(std::equal(two.bytes.begin(), two.bytes.end(), dma.begin()));
      static_cast<SorvanCommand*>(priv[0])->Discard();
    }
  }
}

TEST_F(Renders, PatchLocationsAreNumberedByPosition) {
  // In field order: allocation index, slot, driver id, allocation offset, patch offset, split
  // offset. Both slots are 0 on input, so the 1 expected in the second output entry can only come
  // from its position.
  D3DDDI_PATCHLOCATIONLIST in[2] = {{3, 0, 0, 16, 24, 9}, {1, 0, 0, 0, 40, 9}};
  D3DDDI_PATCHLOCATIONLIST out[3] = {};
  out[1].SlotId = 0xAB000000u;
  Stream s;
  s.packet(0, {});
  std::vector<uint8_t> buffer(64);
  void* priv[1] = {nullptr};
  DXGKARG_RENDER r{};
  r.pCommand = s.bytes.data();
  r.CommandLength = 8;
  r.pDmaBuffer = buffer.data();
  r.DmaSize = 64;
  r.pDmaBufferPrivateData = priv;
  r.DmaBufferPrivateDataSize = 8;
  r.pPatchLocationListIn = in;
  r.PatchLocationListInSize = 2;
  r.pPatchLocationListOut = out;
  r.PatchLocationListOutSize = 1;
  UserMemory commands(m.kernel, s.bytes.data(), s.bytes.size());
  EXPECT_EQ(m.display->ddi().DxgkDdiRender(device, &r), STATUS_INVALID_PARAMETER) << "more in than out";
  r.PatchLocationListOutSize = 3;
  // A render that claims to continue an earlier pass is refused.
  r.MultipassOffset = 1;
  EXPECT_EQ(m.display->ddi().DxgkDdiRender(device, &r), STATUS_INVALID_USER_BUFFER);
  EXPECT_EQ(priv[0], nullptr);
  r.MultipassOffset = 0;
  ASSERT_EQ(m.display->ddi().DxgkDdiRender(device, &r), STATUS_SUCCESS);
  // The output pointer moves past the two entries written, so the display kernel can tell how many
  // were used.
  EXPECT_EQ(r.pPatchLocationListOut, out + 2);
  EXPECT_EQ(out[0].AllocationIndex, 3u);
  EXPECT_EQ(out[0].SlotId, 0u);
  EXPECT_EQ(out[0].AllocationOffset, 16u);
  EXPECT_EQ(out[0].PatchOffset, 24u);
  // The 9 in the input is not carried over.
  EXPECT_EQ(out[0].SplitOffset, 0u);
  EXPECT_EQ(out[1].SlotId, 0xAB000001u) << "position, with the reserved byte kept";
  EXPECT_EQ(out[1].PatchOffset, 40u);
  EXPECT_EQ(out[2].AllocationIndex, 0u) << "untouched";
  static_cast<SorvanCommand*>(priv[0])->Discard();
}

TEST_F(Renders, SubmittedWorkKeepsItsAllocationsBusyUntilItCompletes) {
  make(1, 134);
  DXGK_ALLOCATIONLIST list[3] = {};
  list[0].hDeviceSpecificAllocation = open(srcHandle);
  list[2].hDeviceSpecificAllocation = open(dstHandle);  // entry 1 has no allocation
  Stream s;
  s.packet(0, {});
  void* priv[1] = {nullptr};
  ASSERT_EQ(render(device, s, priv, 4096, list, 3), STATUS_SUCCESS);
  // The count covers the whole list, including the entry without an allocation.
  EXPECT_EQ(static_cast<SorvanCommand*>(priv[0])->AttachedAllocations(), 3u);
  EXPECT_EQ(busy(srcHandle, 0), 1u);
  EXPECT_EQ(busy(dstHandle, 0), 1u);
  // A second render of the same buffer reclaims the unsubmitted command and its marks.
  ASSERT_EQ(render(device, s, priv, 4096, list, 3), STATUS_SUCCESS);
  // Still one mark, not two: the marks of the command that was parked in the same slot were taken
  // back before the new ones were set.
  EXPECT_EQ(allocation(srcHandle).Busy(), 1);
  // A list without its entries is refused and leaves nothing marked.
  void* other[1] = {nullptr};
  EXPECT_EQ(render(device, s, other, 4096, nullptr, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(other[0], nullptr);
  EXPECT_EQ(allocation(dstHandle).Busy(), 1);

  ASSERT_EQ(submit(priv, 8, 1), STATUS_SUCCESS);
  // Waits for the completion, after which the second query needs no wait: both allocations
  // belonged to the same buffer and are released with it.
  EXPECT_EQ(busy(srcHandle, 1), 0u) << "the waiting escape returns once the buffer completed";
  EXPECT_EQ(busy(dstHandle, 0), 0u);
}

// One vertical-sync tick on the manual clock.
void tick(Machine& m) {
  // Counted before the clock moves, since the interrupt may arrive as soon as it does. Advancing
  // by exactly one period makes one tick due.
  size_t before = m.display->interrupts().size();
  m.kernel.timers().advance(m.adapter().VidPN().VSyncPeriod());
  ASSERT_TRUE(m.display->waitForInterrupts(before + 1));
}

// A 2D allocation of 64 x rows paged in over `pages` pages, pixel i = 0xFF000000 | i * 7,
// flipped to and shown by the next tick; the frame the host got.
Frame flipPagedIn(Presents& t, D3DKMT_HANDLE* h, uint32_t** backing, int rows, ULONG pages) {
  Machine& m = t.m;
  EXPECT_EQ(m.display->createAllocation(bytes(texture(64, rows, 2)), h), STATUS_SUCCESS);
  *backing = t.pageIn(t.allocation(*h), pages);
  if (!*backing) return {};
  for (int i = 0; i < 64 * rows; ++i) (*backing)[i] = 0xFF000000u | uint32_t(i * 7);
  // The address of the first page stands for the whole image because the memory is contiguous.
  PHYSICAL_ADDRESS pa = MmGetPhysicalAddress(*backing);
  EXPECT_EQ(m.display->setSourceAddress(pa, m.display->driverAllocation(*h)), STATUS_SUCCESS);
  // Counted after the flip but before the tick, because the flip is shown only when the tick
  // comes.
  size_t before = m.frames.size();
  tick(m);
  if (!m.waitForFrames(before + 1)) return {};
  std::lock_guard guard(m.frameLock);
  return m.frames.back();
}

uint32_t pixel(const Frame& f, int x, int y) {
  uint32_t px;
  // Rows are taken as f.width * 4 bytes without padding. The caller checks the frame's size first,
  // as nothing here does.
  std::memcpy(&px, &f.pixels[(size_t(y) * f.width + x) * 4], 4);
  return px & 0xFFFFFF;
}

TEST_F(Presents, AFlipShowsTheFlippedAllocationAtTheNextTick) {
  D3DKMT_HANDLE h = 0, bad = 0;
  uint32_t* backing = nullptr;
  Frame f = flipPagedIn(*this, &h, &backing, 48, 3);
  ASSERT_NE(backing, nullptr);
  ASSERT_EQ(f.width, 64);
  ASSERT_EQ(f.height, 48);
  // A page holds 16 rows of 256 bytes, so these rows lie in the first, second and third page of
  // the backing.
  for (int y : {0, 20, 47}) EXPECT_EQ(pixel(f, 9, y), uint32_t((y * 64 + 9) * 7)) << "row " << y;
  PHYSICAL_ADDRESS pa = MmGetPhysicalAddress(backing);

  // A blob that cannot be scanned out is refused and the current source stays.
  auto d = blob(64 * 16 * 4);
  d.format = 71;
  d.width = 64;
  d.height = 16;
  ASSERT_EQ(m.display->createAllocation(bytes(d), &bad), STATUS_SUCCESS);
  EXPECT_EQ(m.display->setSourceAddress(pa, m.display->driverAllocation(bad)), STATUS_NOT_SUPPORTED);
  // The refusal happens before the current source is replaced, so the good allocation stays on the
  // screen.
  EXPECT_EQ(m.adapter().VidPN().CurrentSourceAllocation(), &allocation(h));
  EXPECT_EQ(m.display->destroyAllocation(bad), STATUS_SUCCESS);

  // Destroying the current source forgets it: the next tick blanks the scan-out.
  ASSERT_EQ(m.display->setSourceAddress(pa, m.display->driverAllocation(h)), STATUS_SUCCESS);
  DXGKARG_BUILDPAGINGBUFFER op{};
  op.Operation = DXGK_OPERATION_UNMAP_APERTURE_SEGMENT;
  op.UnmapApertureSegment = {&allocation(h), nullptr, 0, 0, nullptr};
  ASSERT_EQ(m.display->ddi().DxgkDdiBuildPagingBuffer(nullptr, &op), STATUS_SUCCESS);
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().VidPN().CurrentSourceAllocation(), nullptr);
  // This tick runs with no current source, after the allocation is gone; it must not touch the
  // destroyed one. The backing is freed only after it.
  tick(m);
  MmFreeContiguousMemory(backing);
}

// A backing of exactly two entries: every row of the second entry is read from its own place
// (the device once read them all from that entry's start).
TEST_F(Presents, ATwoEntryBackingReadsEachRowOfTheSecondEntry) {
  D3DKMT_HANDLE h = 0;
  uint32_t* backing = nullptr;
  Frame f = flipPagedIn(*this, &h, &backing, 32, 2);
  ASSERT_NE(backing, nullptr);
  ASSERT_EQ(f.height, 32);
  // Row 20 is four rows into the second page. Its pixel is (20 * 64 + 9) * 7 = 9023; a read from
  // the start of that page would show row 16 and give 7231.
  EXPECT_EQ(pixel(f, 9, 20), uint32_t((20 * 64 + 9) * 7));
  DXGKARG_BUILDPAGINGBUFFER op{};
  op.Operation = DXGK_OPERATION_UNMAP_APERTURE_SEGMENT;
  op.UnmapApertureSegment = {&allocation(h), nullptr, 0, 0, nullptr};
  ASSERT_EQ(m.display->ddi().DxgkDdiBuildPagingBuffer(nullptr, &op), STATUS_SUCCESS);
  EXPECT_EQ(m.display->destroyAllocation(h), STATUS_SUCCESS);
  MmFreeContiguousMemory(backing);
}

// A host with virgl capsets: a blit of a non-Venus device becomes copy-region commands.
std::shared_ptr<davoz::LoopbackGPU3DRenderer> virglRenderer;
// Builds the machine's 3D layer with capsets 2 and 4, so that a device can be given a virgl
// context. Settings that make no valid configuration give no layer.
std::shared_ptr<davoz::VirtioGPU3D> virglLoopback(const davoz::GPU3DSettings& settings, davoz::GuestMemory&) {
  auto config = davoz::GPU3DConfig::from(settings);
  if (!config) return nullptr;
  virglRenderer = std::make_shared<davoz::LoopbackGPU3DRenderer>(
      std::vector<davoz::GPU3DCapset>{davoz::GPU3DCapset{2, 2, {1, 2, 3, 4}}, davoz::GPU3DCapset{4, 0, {1, 2, 3, 4}}},
      4096);
  return davoz::VirtioGPU3DLayer::create(*config, virglRenderer, 4096);
}

// Blits on a virgl host between two 3D resources opened on a virgl device; the source keeps
// guest contents, so its region is sent to the host first.
struct SorvanCopyRegion : ::testing::Test {
  void SetUp() override {
    Kernel::setCurrentProcess(kProcess);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    // Guards the setup: on a host without this capset the blits below would not become copy-region
    // commands.
    ASSERT_TRUE(m.adapter().CapsetMask() & 4);
    ASSERT_EQ(m.display->createDevice(kProcess, &device), STATUS_SUCCESS);
    auto init = escapeWithHandle(0x200, 4, 2);
    ASSERT_EQ(m.display->escape(device, init), STATUS_SUCCESS);
    auto src = texture(512, 512, 2);
    src.target = 2;
    src.bind = 0x8;  // a render target: a 3D resource
    src.flags = SORVAN_RESOURCE_FLAG_GUEST_CONTENTS;
    auto dst = src;
    // Only the source keeps guest contents. It is therefore sent to the host before the copy, and
    // no transfer back follows for the destination.
    dst.flags = 0;
    ASSERT_EQ(m.display->createAllocation(bytes(src), &hs), STATUS_SUCCESS);
    ASSERT_EQ(m.display->createAllocation(bytes(dst), &hd), STATUS_SUCCESS);
    // Opened in this order so that opened[0] is the source and opened[1] the destination; the
    // allocation list below relies on it.
    for (D3DKMT_HANDLE h : {hs, hd}) {
      DXGK_OPENALLOCATIONINFO info{h, nullptr, 0, nullptr};
      DXGKARG_OPENALLOCATION args{1, &info, nullptr, 0, 0};
      ASSERT_EQ(m.display->ddi().DxgkDdiOpenAllocation(device, &args), STATUS_SUCCESS);
      opened.push_back(info.hDeviceSpecificAllocation);
    }
    srcA = static_cast<SorvanAllocation*>(m.display->driverAllocation(hs));
    dstA = static_cast<SorvanAllocation*>(m.display->driverAllocation(hd));
    list[1].hDeviceSpecificAllocation = opened[0];
    list[2].hDeviceSpecificAllocation = opened[1];
  }
  void TearDown() override {
    // Closed on the device first, since the handles refer to the allocations destroyed next.
    for (HANDLE h : opened) {
      DXGKARG_CLOSEALLOCATION close{1, &h};
      EXPECT_EQ(m.display->ddi().DxgkDdiCloseAllocation(device, &close), STATUS_SUCCESS);
    }
    EXPECT_EQ(m.display->destroyAllocation(hs), STATUS_SUCCESS);
    EXPECT_EQ(m.display->destroyAllocation(hd), STATUS_SUCCESS);
    EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
    m.removeAndCheckClean();
    Kernel::setCurrentProcess(4);
  }
  // The flags, buffer and rectangles are the test's.
  DXGKARG_PRESENT present(std::vector<uint8_t>& dma, void** priv) {
    DXGKARG_PRESENT p{};
    p.pDmaBuffer = dma.data();
    p.DmaSize = static_cast<UINT>(dma.size());
    p.pDmaBufferPrivateData = priv;
    p.DmaBufferPrivateDataSize = 8;
    p.pAllocationList = list;
    p.AllocationListSize = 3;
    p.Flags = DXGK_PRESENTFLAGS_BLT;
    return p;
  }
  Machine m{kLoopback, false, Shape{.gpu3d = virglLoopback}};
  HANDLE device = nullptr;
  D3DKMT_HANDLE hs = 0, hd = 0;
  std::vector<HANDLE> opened;
  SorvanAllocation* srcA = nullptr;
  SorvanAllocation* dstA = nullptr;
  DXGK_ALLOCATIONLIST list[3] = {};
};

TEST_F(SorvanCopyRegion, ABlitOnAVirglHostCarriesOneCopyPerSubRectangleThatFits) {
  std::vector<RECT> sub;
  // A hundred rectangles to a row and ten rows, each 3 x 2 pixels on a 4-pixel grid that starts at
  // y = 8. Together they span (0, 8) to (399, 46), which is 399 x 38.
  for (int i = 0; i < 1000; ++i) sub.push_back({i % 100 * 4, i / 100 * 4 + 8, i % 100 * 4 + 3, i / 100 * 4 + 10});
  std::vector<uint8_t> dma(16384, 0xEE);
  void* priv[1] = {nullptr};
  DXGKARG_PRESENT p{};
  p.pDmaBuffer = dma.data();
  // (311 - 256) / 56 is 0, so not even one copy fits. The driver finds this out before it writes a
  // byte.
  p.DmaSize = 311;
  p.pDmaBufferPrivateData = priv;
  p.DmaBufferPrivateDataSize = 8;
  p.pAllocationList = list;
  p.AllocationListSize = 3;
  p.SrcRect = {10, 20, 410, 60};
  p.DstRect = {0, 8, 400, 48};
  p.SubRectCnt = 1000;
  p.pDstSubRects = sub.data();
  p.Flags = DXGK_PRESENTFLAGS_BLT;
  EXPECT_EQ(m.display->ddi().DxgkDdiPresent(device, &p), STATUS_INVALID_USER_BUFFER) << "checked before writing";
  EXPECT_EQ(priv[0], nullptr);
  EXPECT_EQ(dma[0], 0xEE);
  p.DmaSize = 16384;
  ASSERT_EQ(m.display->ddi().DxgkDdiPresent(device, &p), STATUS_SUCCESS);
  auto word = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &dma[at], 4);
    return v;
  };
  // Transfer of the source over the sub-rectangles' box moved into the source.
  EXPECT_EQ(word(0), 2u);
  EXPECT_EQ(word(4), 48u);
  EXPECT_EQ(word(8), srcA->ResourceId());
  // The source lies 10 right of and 12 below the destination, so the box at (0, 8) moves to (10,
  // 20). The box covers all 1000 rectangles, not just those that fit.
  EXPECT_EQ(word(12), 10u);
  EXPECT_EQ(word(16), 20u);
  EXPECT_EQ(word(24), 399u);
  EXPECT_EQ(word(28), 38u);
  EXPECT_EQ(word(32), 1u);
  // (16384 - 256) / 56 = 288 copies; the rest are dropped.
  EXPECT_EQ(word(56), 1u);
  EXPECT_EQ(word(60), 288u * 56u);
  // The copies follow the transfer packet (56 bytes) and their own 8-byte header, so the first
  // starts at 64 and the 288th, index 287, at 64 + 287 * 56 = 16136.
  const size_t first = 64, last = 64 + 287 * 56;
  const uint32_t want[14] = {0x000D0011u, dstA->ResourceId(), 0, 0, 8, 0, srcA->ResourceId(), 0, 10, 20, 0, 3, 2, 1};
  for (int w = 0; w < 14; ++w) EXPECT_EQ(word(first + w * 4), want[w]) << "word " << w;
  // Index 287 is column 87 of row 2, so its left edge is 87 * 4 = 348 and its top 2 * 4 + 8 = 16.
  EXPECT_EQ(word(last + 12), uint32_t(87 * 4)) << "the 288th sub-rectangle's left";
  EXPECT_EQ(word(last + 16), uint32_t(2 * 4 + 8));
  // 56 + 8 + 16128 = 16192 bytes, which leaves 192. A transfer back would have taken more, and the
  // pattern byte after the end shows that none was written.
  const size_t used = 56 + 8 + 288 * 56;
  EXPECT_EQ(p.DmaSize, 16384u - used) << "no transfer back: the destination keeps no guest contents";
  EXPECT_EQ(dma[used], 0xEE);

  DXGKARG_SUBMITCOMMAND submit{};
  submit.hContext = device;
  submit.DmaBufferSubmissionEndOffset = static_cast<UINT>(used);
  submit.pDmaBufferPrivateData = priv;
  submit.DmaBufferPrivateDataSize = 8;
  submit.SubmissionFenceId = 1;
  ASSERT_EQ(m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &submit), STATUS_SUCCESS);
  ASSERT_TRUE(m.display->waitForInterrupts(1));
  // The completion has to run before TearDown destroys the allocations, which stay busy until
  // then.
  m.kernel.flushDpcs();
}


// The rectangles are the caller's: coordinates at the ends of their range make offsets and
// extents that do not fit in 32 signed bits, which reach the commands as their low 32 bits.
TEST_F(SorvanCopyRegion, RectanglesAtTheEndsOfTheirRangeWrapInsteadOfOverflowing) {
  constexpr LONG kMin = std::numeric_limits<LONG>::min(), kMax = std::numeric_limits<LONG>::max();
  // As wide and as high as the type allows: kMax - kMin is 2^32 - 1, which reaches the packets as
  // 0xFFFFFFFF.
  RECT sub[1] = {{kMin, kMin, kMax, kMax}};
  std::vector<uint8_t> dma(4096, 0xEE);
  void* priv[1] = {nullptr};
  DXGKARG_PRESENT p = present(dma, priv);
  // The left edge is 2^31 - 16 and the destination's is -2^31, a distance of 2^32 - 16. Vertically
  // it is (2^31 - 8) - (-2^31 + 8), the same distance.
  p.SrcRect = {kMax - 15, kMax - 7, kMax, kMax};
  p.DstRect = {kMin, kMin + 8, kMin + 16, kMin + 16};
  p.SubRectCnt = 1;
  p.pDstSubRects = sub;
  ASSERT_EQ(m.display->ddi().DxgkDdiPresent(device, &p), STATUS_SUCCESS);
  auto word = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &dma[at], 4);
    return v;
  };
  // Source minus destination origin is 2^32 - 16 on both axes: the box moves to 2^31 - 16.
  const uint32_t transfer[8] = {2, 48, srcA->ResourceId(), 0x7FFFFFF0u, 0x7FFFFFF0u, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
  for (int w = 0; w < 8; ++w) EXPECT_EQ(word(w * 4), transfer[w]) << "transfer word " << w;
  EXPECT_EQ(word(56), 1u);
  EXPECT_EQ(word(60), 56u);
  // The destination corner is kMin, so its low 32 bits are 0x80000000. The source corner is the
  // transfer's, -2^31 + (2^32 - 16) = 0x7FFFFFF0.
  const uint32_t copy[14] = {0x000D0011u, dstA->ResourceId(), 0, 0x80000000u, 0x80000000u, 0,
                             srcA->ResourceId(), 0, 0x7FFFFFF0u, 0x7FFFFFF0u, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1};
  for (int w = 0; w < 14; ++w) EXPECT_EQ(word(64 + w * 4), copy[w]) << "copy word " << w;
  ASSERT_NE(priv[0], nullptr);
  // Only the packets were of interest; the command is dropped without being submitted.
  static_cast<SorvanCommand*>(priv[0])->Discard();
}

}  // namespace
