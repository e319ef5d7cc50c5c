// The driver started by the display-kernel harness on our own virtio GPU.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

TEST(SorvanStart, StartsOnTheVirtioGPUWithVirglAndVersion1) {
  for (bool msix : {false, true}) {
    SCOPED_TRACE(msix ? "MSI-X" : "INTx");
    Machine m(kLoopback, msix);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    SorvanAdapter& a = m.adapter();
    EXPECT_TRUE(a.IsStarted());
    EXPECT_TRUE(a.IsHardwareReady());
    EXPECT_EQ(a.DriverFeatures() & 1, 1u) << "VIRGL";
    EXPECT_EQ((a.DriverFeatures() >> 32) & 1, 1u) << "VERSION_1";
    EXPECT_EQ(m.device->negotiatedFeatures(), a.DriverFeatures());
    EXPECT_EQ(m.display->sources(), 1u);
    EXPECT_FALSE(a.IsMsiEnabled() != msix);
    // The control queue round trip through the device, its interrupt and the DPC.
    SorvanBufEntry* info = nullptr;
    ASSERT_TRUE(a.Ctrl().AskDisplayInfo(&info));
    ULONG w = 0, h = 0;
    EXPECT_TRUE(a.Ctrl().GetDisplayInfo(info, 0, &w, &h));
    EXPECT_EQ(w, 1024u);
    EXPECT_EQ(h, 768u);
    a.Ctrl().ReleaseBuffer(info);
    EXPECT_GT(m.display->dpcsRun(), 0);
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
}

TEST(SorvanStart, WithoutVirglTheStartIsRefusedAndTheDeviceMarkedFailed) {
  Machine m({});
  EXPECT_EQ(m.boot(), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(m.kernel.sawLine("Sorvan3D cannot start because virgl is not enabled"));
  EXPECT_FALSE(m.adapter().IsStarted());
  m.removeAndCheckClean();
}

// The device's configuration registers take 1, 2 and 4 bytes: an 8-byte read is two 4-byte
// reads, any other width is refused with nothing read or written.
TEST(SorvanStart, DeviceConfigurationTakesOnlyRegisterWidths) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  VirtIODevice& d = m.adapter().Virtio();
  ULONG scanouts = 0, capsets = 0;
  virtio_get_config(&d, 8, &scanouts, 4);
  virtio_get_config(&d, 12, &capsets, 4);
  ULONGLONG both = ~0ull;
  virtio_get_config(&d, 8, &both, 8);
  EXPECT_EQ(both, ULONGLONG{capsets} << 32 | scanouts);
  EXPECT_TRUE(m.kernel.assertions().empty());

  UCHAR three[3] = {0xAA, 0xAA, 0xAA};
  virtio_get_config(&d, 8, three, 3);
  EXPECT_EQ(three[0] | three[1] | three[2], 0) << "nothing read";
  ULONGLONG clear = 1;
  virtio_set_config(&d, 4, &clear, 8);
  auto a = m.kernel.assertions();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].rfind("!\"Only 1, 2, 4 byte config reads are supported\"", 0), 0u);
  EXPECT_EQ(a[1].rfind("!\"Only 1, 2, 4 byte config writes are supported\"", 0), 0u);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.display->removeDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.liveAllocations(), 0u);
  EXPECT_EQ(m.kernel.liveThreads(), 0);
}

TEST(SorvanStart, RegistrySettingsAreReadAndHardwareInformationWritten) {
  Machine m(kLoopback);
  m.kernel.registry()["RefreshRate"] = RegistryValue::dword(500);
  m.kernel.registry()["HWCursorScale"] = RegistryValue::dword(26);
  m.kernel.registry()["HWCursor"] = RegistryValue::string("1");  // wrong type: ignored
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().RefreshRate(), 240u);
  EXPECT_EQ(m.adapter().CursorScale(), 50u);
  EXPECT_EQ(m.adapter().Flags() & SORVAN_FLAG_HW_CURSOR, 0u);
  EXPECT_TRUE(m.kernel.sawLine("ZwQueryValueKey failed with Status: 0xC000000D"));
  EXPECT_EQ(m.kernel.registry()["HardwareInformation.ChipType"], RegistryValue::string("QEMU VIRTIO GPU"));
  EXPECT_EQ(m.kernel.registry()["SorvanAdapterID"], RegistryValue::dword(m.adapter().AdapterId()));
  m.removeAndCheckClean();
}

// The capset count is the host's: one larger than the table the driver keeps (a capset per id
// 0-63) is asked only as far as the table reaches, and ids past 63 set nothing.
TEST(SorvanStart, AHostClaimingMoreCapsetsThanTheTableHoldsIsAskedAtMost64) {
  for (uint32_t count : {63u, 64u, 100u}) {
    SCOPED_TRACE(count);
    auto many = [count](const davoz::GPU3DSettings& settings, davoz::GuestMemory&) -> std::shared_ptr<davoz::VirtioGPU3D> {
      auto config = davoz::GPU3DConfig::from(settings);
      if (!config) return nullptr;
      std::vector<davoz::GPU3DCapset> capsets;
      for (uint32_t id = 1; id <= count; ++id) capsets.push_back({id, 0, {1, 2, 3, 4}});
      return davoz::VirtioGPU3DLayer::create(*config, std::make_shared<davoz::LoopbackGPU3DRenderer>(capsets, 4096), 4096);
    };
    Machine m(kLoopback, false, Shape{.gpu3d = many});
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    // Index i answers id i + 1: ids 1-63 fill the table, id 64 (index 63) is skipped, and no
    // index past 63 is asked.
    int recorded = 0, skipped = 0;
    for (const auto& l : m.kernel.lines()) {
      if (l.text.rfind("CAPSET INFO ", 0) == 0) ++recorded;
      if (l.text.find("invalid capset response index=") != std::string::npos) ++skipped;
    }
    EXPECT_EQ(recorded, 63);
    EXPECT_EQ(skipped, count >= 64 ? 1 : 0);
    EXPECT_EQ(m.adapter().CapsetMask(), ~1ull);
    EXPECT_EQ(m.adapter().Capset(63).id, 63u);
    EXPECT_EQ(m.kernel.sawLine("invalid capset response index=63 id=64"), count >= 64);
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
}

TEST(SorvanStart, CapsetsAreNegotiatedAgainstTheRealVirglrenderer) {
  ::setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  Machine m(gpuWith3D("virgl"));
  if (!m.device->gpu3d() || m.device->gpu3d()->capsetCount() == 0)
    GTEST_SKIP() << "virglrenderer could not be brought up on this machine";
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  EXPECT_TRUE(a.CapsetMask() & (1ull << 4)) << "Venus";
  EXPECT_EQ(a.Capset(4).id, 4u);
  EXPECT_GT(a.Capset(4).maxSize, 0u);
  EXPECT_TRUE(m.kernel.sawLine("CAPSET INFO 0    id: 4;"));
  m.removeAndCheckClean();
}

// Every frame buffer lives in one 64 MiB segment of locked system memory unless the switch asks
// for a first BAR of at least that size, which this device does not have; the cursor has 16 KiB.
// The capset size comes from the host: its response block must hold a header and the capset, and
// a size near 4 GiB must not wrap to a block smaller than the answer read out of it.
TEST(SorvanStart, ACapsetLargerThanOneResponsePageIsNotAsked) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  for (ULONG size : {4072u, 0xFFFFFFE7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    m.kernel.clearLines();
    SorvanBufEntry* b = reinterpret_cast<SorvanBufEntry*>(1);
    EXPECT_FALSE(a.Ctrl().AskCapset(&b, 4, 0, size));
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(m.kernel.sawLine("resp_size is too big"));
  }
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

// A buffer needs one ring element per data page besides its command and response; one needing
// more than the 256 a list holds is refused before it is staged, however large its data size.
TEST(SorvanStart, ABufferWithMoreThan256ElementsIsRefusedBeforeStaging) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  for (ULONG dataSize : {254u * 4096 + 1, 0xFFFFF001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(dataSize);
    m.kernel.clearLines();
    SorvanBufEntry* b = nullptr;
    auto* cmd = static_cast<GPU_CTRL_HDR*>(a.Ctrl().AllocCmd(&b, 32));
    ASSERT_NE(cmd, nullptr);
    cmd->type = VIRTIO_GPU_CMD_SUBMIT_3D;
    b->data_buf = SorvanAlloc(16);
    b->data_size = dataSize;
    EXPECT_EQ(a.Ctrl().QueueBuffer(b), -1);
    EXPECT_TRUE(m.kernel.sawLine("no more sg element spots left cmd="));
    a.Ctrl().ReleaseBuffer(b);
  }
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

// The device is readied once per start; readying it again is a start over a device that was not
// reset, which the transport reports.
TEST(SorvanStart, ReadyingAReadyDeviceIsReported) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  EXPECT_TRUE(m.kernel.assertions().empty()) << "the start readies the device once";
  virtio_device_ready(&a.Virtio());
  auto reported = m.kernel.assertions();
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_TRUE(!reported.empty() && reported[0].find("VIRTIO_CONFIG_S_DRIVER_OK") != std::string::npos);
  EXPECT_TRUE(virtio_get_status(&a.Virtio()) & VIRTIO_CONFIG_S_DRIVER_OK);
  m.kernel.clearAssertions();
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

// What a queue's ring asks of the pool for its control block, recorded by a pool of its own.
size_t g_controlAsked = 0;
void* recordBlock(void*, size_t size) {
  g_controlAsked = size;
  return std::calloc(1, size);
}
void freeRecorded(void*, void* va) { std::free(va); }
void keepRing(void*, void*) {}
ULONGLONG noPhysical(void*, void*) { return 0; }

// The allocation a queue would need, reported before it exists, is what the live queue took: its
// size, its page-rounded ring and the control block the ring's constructor allocates.
TEST(SorvanStart, AQueryOfAQueueReportsWhatItsRingTakes) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  struct Case {
    ULONG index;
    virtqueue* live;
  };
  for (Case c : {Case{0, a.Ctrl().Ring()}, Case{1, a.Cursor().Ring()}}) {
    SCOPED_TRACE(c.index);
    ASSERT_NE(c.live, nullptr);
    USHORT size = 0;
    ULONG ring = 0, control = 0;
    ASSERT_EQ(virtio_query_queue_allocation(&a.Virtio(), c.index, &size, &ring, &control), STATUS_SUCCESS);
    EXPECT_EQ(size, c.live->num);
    EXPECT_EQ(ring, c.live->ring_bytes);
    EXPECT_EQ(ring % PAGE_SIZE, 0u);

    VirtIOSystemOps ops{};
    ops.mem_alloc_nonpaged_block = recordBlock;
    ops.mem_free_nonpaged_block = freeRecorded;
    ops.mem_free_contiguous_pages = keepRing;
    ops.mem_get_physical_address = noPhysical;
    VirtIODevice dev{};
    dev.system = &ops;
    std::vector<uint8_t> memory(ring);
    g_controlAsked = 0;
    virtqueue* made = vring_new_virtqueue_split(&dev, c.index, size, memory.data(), memory.size());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(control, g_controlAsked);
    vring_free_virtqueue_split(made);
  }
  USHORT size = 0;
  ULONG ring = 0, control = 0;
  EXPECT_EQ(virtio_query_queue_allocation(&a.Virtio(), 2, &size, &ring, &control), STATUS_NOT_FOUND);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

// The adapter's start, stop and child-device work may wait and page: entered above passive level,
// each says so.
TEST(SorvanStart, AdapterWorkAssertsPassiveLevel) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  DXGK_CHILD_STATUS status{};
  status.Type = StatusConnection;
  DXGK_CHILD_DESCRIPTOR child[1]{};
  UCHAR edid[16];
  DXGK_DEVICE_DESCRIPTOR descriptor{0, sizeof edid, edid};
  struct Case {
    const char* name;
    std::function<NTSTATUS()> call;
  };
  const Case cases[] = {
      {"QueryChildStatus", [&] { return a.QueryChildStatus(&status, FALSE); }},
      {"QueryChildRelations", [&] { return a.QueryChildRelations(child, sizeof child); }},
      {"QueryDeviceDescriptor", [&] { return a.QueryDeviceDescriptor(0, &descriptor); }},
      {"DispatchIoRequest", [&] { return a.DispatchIoRequest(); }},
      {"AllocatePageTableSegment", [&] { return a.AllocatePageTableSegment(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (KIRQL level : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
      m.kernel.clearAssertions();
      guestharness::setCurrentIrql(level);
      EXPECT_EQ(c.call(), STATUS_SUCCESS);
      guestharness::setCurrentIrql(PASSIVE_LEVEL);
      const auto reported = m.kernel.assertions();
      EXPECT_EQ(reported.size(), level == PASSIVE_LEVEL ? 0u : 1u) << int(level);
      if (!reported.empty()) {
        EXPECT_EQ(reported[0].rfind("KeGetCurrentIrql() == PASSIVE_LEVEL", 0), 0u);
      }
    }
  }
  m.kernel.clearAssertions();
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

// The control queue's paged methods say so when entered at dispatch level; the ones that serve
// the DPC and presents do not.
TEST(SorvanStart, PagedControlQueueMethodsAssertTheirLevel) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  CtrlQueue& q = m.adapter().Ctrl();
  SorvanBufEntry* info = nullptr;
  ASSERT_TRUE(q.AskDisplayInfo(&info));
  UCHAR edid[256];
  ULONG w = 0, h = 0;
  struct Case {
    const char* name;
    std::function<void()> call;
    bool paged;
  };
  const Case cases[] = {
      {"GetDisplayInfo", [&] { q.GetDisplayInfo(info, 0, &w, &h); }, true},
      {"GetEdidInfo", [&] { q.GetEdidInfo(info, 0, edid); }, true},
      {"CreateResource", [&] { q.CreateResource(0x7001, 1, 64, 64); }, true},
      {"DestroyResource", [&] { q.DestroyResource(0x7001); }, false},
      {"SubmitNop", [&] { q.SubmitNop(nullptr, nullptr, false); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.kernel.clearAssertions();
    guestharness::setCurrentIrql(DISPATCH_LEVEL);
    c.call();
    guestharness::setCurrentIrql(PASSIVE_LEVEL);
    const auto reported = m.kernel.assertions();
    EXPECT_EQ(reported.size(), c.paged ? 1u : 0u);
    if (!reported.empty()) {
      EXPECT_EQ(reported[0].rfind("KeGetCurrentIrql() < DISPATCH_LEVEL", 0), 0u);
    }
  }
  q.ReleaseBuffer(info);
  m.kernel.clearAssertions();
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

// A queue binds to a device and a ring, both present, and takes the ring with its interrupts on.
TEST(SorvanStart, AQueueTakesItsRingWithInterruptsOn) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  virtqueue* ring = a.Cursor().Ring();
  EXPECT_NE(ring, nullptr);
  if (ring) {
    CrsrQueue q;
    EXPECT_FALSE(q.Init(nullptr, ring, nullptr, 1)) << "no device";
    EXPECT_EQ(q.Ring(), nullptr);
    EXPECT_FALSE(q.Init(&a.Virtio(), nullptr, nullptr, 1)) << "no ring";
    ring->ops->disable_cb(ring);
    auto* driverFlags = reinterpret_cast<volatile USHORT*>(ring->ring_va + 16u * ring->num);
    EXPECT_EQ(*driverFlags, 1u);
    EXPECT_TRUE(q.Init(&a.Virtio(), ring, nullptr, 1));
    EXPECT_EQ(q.Ring(), ring);
    EXPECT_EQ(*driverFlags, 0u) << "interrupts enabled again";
  }
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

TEST(SorvanStart, TheSegmentsAreLockedSystemMemory) {
  for (bool physical : {false, true}) {
    SCOPED_TRACE(physical ? "UsePhysicalMemory" : "default");
    Machine m(kLoopback);
    if (physical) m.kernel.registry()["UsePhysicalMemory"] = RegistryValue::dword(1);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    const SorvanMemSegment& fb = m.adapter().FrameBufferSegment();
    EXPECT_EQ(fb.Size(), 64u << 20);
    EXPECT_TRUE(fb.IsSystemMemory());
    EXPECT_EQ(fb.Pages()->NumberOfElements, (64u << 20) / 4096);
    EXPECT_EQ(m.adapter().CursorSegment().Size(), 0x4000u);
    EXPECT_EQ(m.kernel.mdls().lockedMdls(), 2);
    m.removeAndCheckClean();
  }
}

TEST(SorvanStart, ASegmentThatCannotBeMadeFailsTheStart) {
  Machine m(kLoopback);
  m.kernel.mdls().failAllocations(1);
  EXPECT_EQ(m.boot(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(m.kernel.sawLine("SorvanMemSegment::Init insufficient resources to allocate MDLs\n"));
  EXPECT_TRUE(m.kernel.sawLine("SorvanAdapter::HWInit failed to allocate FB memory segment\n"));
  EXPECT_EQ(m.kernel.liveThreads(), 0) << "no worker was started";
  m.removeAndCheckClean();
}

TEST(SorvanFence, LaterFenceComparesAcrossTheWrap) {
  struct Case { ULONG a, b; bool after; };
  for (Case c : {Case{6, 5, true}, Case{5, 6, false}, Case{5, 5, false}, Case{0x5, 0xFFFFFFF0u, true},
                 Case{0xFFFFFFF0u, 0x5, false}})
    EXPECT_EQ(SorvanFenceAfter(c.a, c.b), c.after) << c.a << " vs " << c.b;
}

}  // namespace
