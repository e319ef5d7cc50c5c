// The virtio-mmio 2D GPU: registers, the 2D commands through a control queue in guest RAM,
// whole-picture frames in the resource's own format, and the per-guest resource bounds.
#include <gtest/gtest.h>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUMMIO.h"
#include "vmm/display/virtiogpu/tests/GPURig.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {
namespace {

using namespace gpu;
using namespace virtiommio;
using D = testsupport::VirtioGPUDriver;

// A 1280x800 GPU behind its register window, with the control queue already set up and each frame
// recorded. Member order matters: `device` binds to `*window`, and `gpu` is built on `ram` and
// `control`, so those must be declared first.
struct MMIO {
  testsupport::FakeGuestRAM memory{gputest::kRAM, 2 << 20};
  testsupport::GuestRAM ram{memory, gputest::kRAM, gputest::kRAM + (2 << 20), 9};
  std::shared_ptr<machinetest::LineLog> line = machinetest::LineLog::make();  // the window's SPI
  std::shared_ptr<VirtioGPU> card = VirtioGPU::makeSimple2D(1280, 800);
  std::shared_ptr<VirtioMMIOWindow> window =
      VirtioMMIOWindow::make(memory, 0x0B01'0400, 4, card, line->line(4), VirtioGPUMMIO::placement());
  VirtioMMIOWindow& device = *window;
  testsupport::VirtQueueDriver control;
  // The driver's kick. The value written is the queue number, so it reaches queue 0 whatever
  // QueueSel holds at that moment.
  D gpu{ram, control, [this] { device.write(QueueNotify, 4, 0); }};
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::pair<int, int>> sizes;
  // Sets up queue 0 alone; a test that needs the cursor queue, number 1, sets it up itself.
  explicit MMIO(uint16_t queueSize = 64) : control(ram, queueSize) {
    card->setFrameSink(davoz::FrameSink::calling([this](std::span<const uint8_t> p, int w, int h) {
      frames.emplace_back(p.begin(), p.end());
      sizes.emplace_back(w, h);
    }));
    testsupport::setUpMMIOQueue(device, 0, control);
  }
  uint32_t run(const std::vector<uint8_t>& r) { return gpu.status(r); }
};

TEST(VirtioGPUMMIO, Registers) {
  MMIO m;
  EXPECT_EQ(m.device.read(MagicValue, 4), magic);
  EXPECT_EQ(m.device.read(DeviceID, 4), 16u);
  EXPECT_EQ(m.device.read(VendorID, 4), 0x56484F4Du);
  // Selects the upper 32 feature bits. Bit 0 of that word is feature bit 32, VIRTIO_F_VERSION_1,
  // and it is the only one offered there.
  m.device.write(DeviceFeaturesSel, 4, 1);
  EXPECT_EQ(m.device.read(DeviceFeatures, 4), 1u);
  // Virtio reports a length of all ones for a shared memory region that does not exist.
  EXPECT_EQ(m.device.read(SHMLenLow, 4), 0xFFFF'FFFFu);
  EXPECT_EQ(m.device.read(Config + 8, 4), 1u);
  // The device has queues 0 and 1; a maximum size of 0 tells the driver that queue 2 is not there.
  m.device.write(QueueSel, 4, 2);
  EXPECT_EQ(m.device.read(QueueNumMax, 4), 0u);
  // Sizes outside 1 to 256 are stored as 256: 0 and 1000 both become 256, while 128 is kept.
  // QueueNum is write-only in virtio-mmio, so the stored size is read from a snapshot.
  for (auto [written, size] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 256}, {1000, 256},
                                                                         {128, 128}}) {
    m.device.write(QueueSel, 4, 1);
    m.device.write(QueueNum, 4, written);
    StateWriter w;
    m.device.snapshotSave(w);
    StateReader r(w.data, "t");
    // The reader is sequential, so these calls must follow the saved layout field by field. A
    // change to the window's snapshot format has to be repeated here and in the `queue0` helper
    // below.
    r.u64();
    r.u64();
    for (int i = 0; i < 4; ++i) r.u32();
    r.u32s();
    r.u32();
    r.u32();
    r.u32();
    // Queue 0's record is 34 bytes: size, ready flag, 16-bit position and 24 more. The next word
    // is then queue 1's size.
    r.take(4 + 4 + 2 + 24);  // queue 0
    EXPECT_EQ(r.u32(), size) << written;
  }
}

TEST(VirtioGPUMMIO, TwoDFramesAreTheResourcesOwnBytes) {
  MMIO m;
  auto guest = gputest::pattern(32 * 16 * 4);
  ASSERT_EQ(m.run(D::create2D(1, 67, 32, 16)), OK_NODATA);
  auto pages = m.gpu.scatteredPages(guest.size());
  m.gpu.writeThrough(pages, 0, guest);
  ASSERT_EQ(m.run(D::attachBacking(1, pages)), OK_NODATA);
  ASSERT_EQ(m.run(D::transfer(1, {0, 0, 32, 16}, 0)), OK_NODATA);
  // Flushing a resource that no scan-out shows succeeds but delivers no frame.
  ASSERT_EQ(m.run(D::flush(1, {0, 0, 32, 16})), OK_NODATA);
  EXPECT_TRUE(m.frames.empty()) << "not scanned out";
  ASSERT_EQ(m.run(D::setScanout(1, {0, 0, 32, 16})), OK_NODATA);
  // The flush names a single pixel, yet the frame carries all 32 * 16 * 4 = 2048 bytes: this path
  // delivers whole pictures, not dirty rectangles.
  ASSERT_EQ(m.run(D::flush(1, {0, 0, 1, 1})), OK_NODATA);
  ASSERT_EQ(m.frames.size(), 1u);
  EXPECT_EQ(m.frames[0], guest) << "never converted";
  ASSERT_EQ(m.run(D::setScanout(1, {4, 2, 8, 3})), OK_NODATA);
  ASSERT_EQ(m.run(D::flush(1, {0, 0, 32, 16})), OK_NODATA);
  std::vector<uint8_t> crop;
  for (int y = 2; y < 5; ++y) {
    // The scan-out starts at x 4, y 2 and is 8 wide. Its first row is pixels 68 to 75 of the
    // resource, bytes 272 to 303, and the three rows are packed without the resource's stride.
    crop.insert(crop.end(), guest.begin() + (y * 32 + 4) * 4, guest.begin() + (y * 32 + 12) * 4);
  }
  EXPECT_EQ(m.frames.back(), crop);
  EXPECT_EQ(m.sizes.back(), std::make_pair(8, 3));
}

TEST(VirtioGPUMMIO, AnswersAndEchoes) {
  MMIO m;
  // Sends fence 7, context 3 and ring 5. The fence id comes back only when FLAG_FENCE is set, the
  // context id comes back either way, and the ring index is answered as 0 even with its flag set.
  auto fenced = m.gpu.run(D::withHeader(D::getDisplayInfo(), FLAG_FENCE | FLAG_INFO_RING_IDX, 7, 3, 5));
  EXPECT_EQ(fenced.type, OK_DISPLAY_INFO);
  EXPECT_EQ(field<uint32_t>(fenced.body, 8), 1280u);
  EXPECT_EQ(fenced.fenceID, 7u);
  EXPECT_EQ(fenced.ctxID, 3u);
  EXPECT_EQ(fenced.ringIdx, 0);
  auto plain = m.gpu.run(D::withHeader(D::getDisplayInfo(), 0, 7, 3));
  EXPECT_EQ(plain.fenceID, 0u);
  EXPECT_EQ(plain.ctxID, 3u);
  struct Case {
    std::vector<uint8_t> request;
    uint32_t answer;
  } cases[] = {
      {std::vector<uint8_t>(16, 0), ERR_UNSPEC},
      {D::getEDID(), ERR_UNSPEC},
      {D::createBlob(4, {}, 4096), ERR_UNSPEC},
      {D::create2D(0, 1, 4, 4), ERR_INVALID_RESOURCE_ID},
      {D::create2D(1, 9, 4, 4), ERR_INVALID_PARAMETER},
      {D::transfer(9, {0, 0, 1, 1}, 0), ERR_INVALID_RESOURCE_ID},
      {D::setScanout(0, {0, 0, 1, 1}, 1), ERR_INVALID_SCANOUT_ID},
  };
  // The 16-byte request is shorter than the 24-byte control header. EDID and blob commands are
  // refused because this simple 2D card does not provide them. The last case names scan-out 1 when
  // 0 is the only one.
  for (const auto& c : cases) EXPECT_EQ(m.run(c.request), c.answer);
  ASSERT_EQ(m.run(D::create2D(1, 1, 4, 4)), OK_NODATA);
  EXPECT_EQ(m.run(D::transfer(1, {0, 0, 4, 4}, 0)), ERR_UNSPEC) << "no backing yet";
  // 16384 * 16384 pixels of 4 bytes would take 1 GiB of host memory, so the create is refused.
  EXPECT_EQ(m.run(D::create2D(2, 1, 16384, 16384)), ERR_OUT_OF_MEMORY);
}

TEST(VirtioGPUMMIO, ALoopingChainIsCutAtTheQueueSizeAndExecuted) {
  MMIO m;
  uint64_t req = m.ram.allocBytes(D::getDisplayInfo());
  uint64_t resp = m.ram.alloc(512);
  m.control.writeDescriptor(20, req, 24, VirtQueue::NEXT, 21);
  // Descriptor 21 names itself as its successor, so the chain never ends by itself. The walk must
  // stop after 64 descriptors, the queue size, or the notify below would not return.
  m.control.writeDescriptor(21, resp, 512, VirtQueue::WRITE | VirtQueue::NEXT, 21);
  m.control.makeAvailable(20);
  m.device.write(QueueNotify, 4, 0);
  // The reply is counted once, however often its buffer was repeated: a 24-byte header plus 16
  // scan-out records of 24 bytes, 408 in all.
  EXPECT_EQ(m.control.takeUsed(), (testsupport::VirtQueueDriver::Used{20, 24 + 16 * 24}));
  EXPECT_EQ(field<uint32_t>(m.ram.readBytes(resp, 4), 0), OK_DISPLAY_INFO);
}

// The queue size is the driver's, 1 to 256 as written: requests are answered at every size, also
// once the rings have wrapped around.
TEST(VirtioGPUMMIO, AQueueOfAnySizeTheDriverWroteIsServed) {
  for (uint16_t size : {uint16_t{2}, uint16_t{3}, uint16_t{100}, uint16_t{256}}) {
    SCOPED_TRACE(size);
    MMIO m(size);
    // Two requests more than there are slots, so the first slots are used again. Size 3 needs a
    // true remainder: index 3 must land in slot 0, where masking with size - 1 would give slot 2.
    for (int i = 0; i < size + 2; ++i) ASSERT_EQ(m.run(D::getDisplayInfo()), OK_DISPLAY_INFO) << i;
  }
}

// An available-ring entry the device cannot read is not taken: nothing is completed and the
// entry waits for the next notification.
TEST(VirtioGPUMMIO, AnUnreadableHeadWaitsInTheRing) {
  MMIO m;
  const uint64_t ramEnd = gputest::kRAM + (2 << 20);
  const uint64_t avail = ramEnd - 4;  // flags and index in RAM, the ring entries past it
  // Flags and index take 4 bytes, followed by 8 used elements of 8 bytes each, matching the queue
  // size of 8 set below.
  const uint64_t used = m.ram.alloc(4 + 8 * 8, 4);
  testsupport::setUpMMIOQueue(m.device, 0, 8, m.control.desc(), avail, used);
  // Publishes one entry by setting the available index to 1; the entry itself would lie at the end
  // of RAM, where nothing can be read.
  m.ram.write(avail + 2, 2, 1);
  m.device.write(QueueNotify, 4, 0);
  EXPECT_EQ(m.ram.read(used + 2, 2), 0u) << "no used element";
  EXPECT_EQ(m.device.read(InterruptStatus, 4), 0u);
}

// Turning the control queue off keeps where the device stopped; only turning it on starts over.
TEST(VirtioGPUMMIO, OnlyEnablingAQueueResetsItsPosition) {
  MMIO m;
  ASSERT_EQ(m.run(D::getDisplayInfo()), OK_DISPLAY_INFO);
  auto queue0 = [&m] {
    StateWriter w;
    m.device.snapshotSave(w);
    StateReader r(w.data, "t");
    r.u64();
    r.u64();
    for (int i = 0; i < 4; ++i) r.u32();
    r.u32s();
    r.take(4 + 4 + 4 + 4);  // interrupt status, events read, queue count, queue 0's size
    // Read in a statement of its own because C++ does not fix the order in which function
    // arguments are evaluated; two reads inside make_pair could come out swapped.
    const uint32_t ready = r.u32();
    return std::make_pair(ready, r.u16());
  };
  // The pair is the ready flag and the device's position in the available ring, which is 1 after
  // one request.
  EXPECT_EQ(queue0(), std::make_pair(1u, uint16_t{1}));
  m.device.write(QueueSel, 4, 0);
  m.device.write(QueueReady, 4, 0);
  EXPECT_EQ(queue0(), std::make_pair(0u, uint16_t{1}));
  m.device.write(QueueReady, 4, 1);
  EXPECT_EQ(queue0(), std::make_pair(1u, uint16_t{0}));
}

// The driver sets up the cursor queue after the control queue, as Linux does: each queue keeps
// its own rings, so the control queue still answers and the cursor queue answers QueueReady for
// itself.
TEST(VirtioGPUMMIO, SettingUpTheCursorQueueLeavesTheControlQueuesRings) {
  MMIO m;
  testsupport::VirtQueueDriver cursor{m.ram, 16};
  m.device.write(QueueSel, 4, 1);
  EXPECT_EQ(m.device.read(QueueReady, 4), 0u) << "the cursor queue is not set up yet";
  testsupport::setUpMMIOQueue(m.device, 1, cursor);
  EXPECT_EQ(m.device.read(QueueReady, 4), 1u);
  // QueueSel was last set to the cursor queue, yet these requests go through the control queue's
  // rings, which shows that selection does not redirect a notify.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.run(D::getDisplayInfo()), OK_DISPLAY_INFO) << i;
  EXPECT_FALSE(cursor.takeUsed()) << "nothing completes on the cursor queue";
}

// With HV_TRACE every register write and every control command is a line; without it, none.
TEST(VirtioGPUMMIO, TraceLinesForWritesAndCommands) {
  for (bool trace : {true, false}) {
    SCOPED_TRACE(trace);
    testsupport::FakeGuestRAM memory{gputest::kRAM, 2 << 20};
    testsupport::GuestRAM ram{memory, gputest::kRAM, gputest::kRAM + (2 << 20), 9};
    // Capturing starts before the card and window exist and ends after the inner scope has
    // destroyed them, so output from their whole life is checked.
    testing::internal::CaptureStderr();
    {
      // The board's wiring of a traced GPU: its commands, and its window's register writes.
      auto card = VirtioGPU::makeSimple2D(1280, 800, trace);
      auto window = VirtioMMIOWindow::make(memory, 0x0B01'0400, 4, card, {}, VirtioGPUMMIO::placement(trace));
      VirtioMMIOWindow& device = *window;
      testsupport::VirtQueueDriver control{ram, 64};
      testsupport::setUpMMIOQueue(device, 0, control);
      D gpu{ram, control, [&] { device.write(QueueNotify, 4, 0); }};
      EXPECT_EQ(gpu.status(D::create2D(1, 1, 4, 4)), OK_NODATA);
    }
    const std::string text = testing::internal::GetCapturedStderr();
    if (trace) {
      EXPECT_NE(text.find("gpu W 0x30=0x0\n"), std::string::npos) << text;  // queue select
      // The two lines are adjacent because the command runs inside the notify write. 0x101 is the
      // 2D create command, and its 40 bytes are the 24-byte header plus four 32-bit fields.
      EXPECT_NE(text.find("gpu W 0x50=0x0\ngpu cmd=0x101 len=40\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

TEST(VirtioGPUMMIO, ResetDropsResourcesAndLowersTheLine) {
  MMIO m;
  ASSERT_EQ(m.run(D::create2D(1, 1, 4, 4)), OK_NODATA);
  // The interrupt is still pending, as nothing has acknowledged it, so the reset has a raised line
  // to lower.
  EXPECT_EQ(m.device.read(InterruptStatus, 4), 1u);
  m.device.write(Status, 4, 0);
  EXPECT_EQ(m.line->levels().back(), false);
  // The reset also takes the queue's setup away and the device starts from ring position 0, so the
  // driver brings new rings whose indices start at 0 too.
  testsupport::VirtQueueDriver fresh(m.ram, 64);
  testsupport::setUpMMIOQueue(m.device, 0, fresh);
  D again(m.ram, fresh, [&] { m.device.write(QueueNotify, 4, 0); });
  EXPECT_EQ(again.status(D::create2D(1, 1, 4, 4)), OK_NODATA) << "the id is free again";
}

// Host-memory bounds: resource records and backing entries per guest.
TEST(Resources2D, ResourceAndBackingEntryCountsAreBounded) {
  testsupport::FakeGuestRAM memory(gputest::kRAM, 1 << 20);
  Resources2D table;
  for (uint32_t id = 1; id <= Resources2D::maxResources; ++id) {
    ASSERT_EQ(table.create(D::create2D(id, 1, 1, 1), false), OK_NODATA);
  }
  EXPECT_EQ(table.create(D::create2D(Resources2D::maxResources + 1, 1, 1, 1), false),
            ERR_OUT_OF_MEMORY);
  // Each entry points at the same 4 bytes. Entries are counted, not the memory they cover, so 1
  // MiB of RAM is enough to reach the bound.
  std::vector<D::Entry> list(Resources2D::maxEntriesPerList, D::Entry{gputest::kRAM, 4, 0});
  // How many full lists use up the total. The sums below hold only while the total is an exact
  // multiple of the list bound and `perList` stays below `maxResources`.
  const auto perList = static_cast<uint32_t>(Resources2D::maxTotalBackingEntries /
                                             Resources2D::maxEntriesPerList);
  auto request = D::attachBacking(1, list);
  for (uint32_t id = 1; id <= perList; ++id) {
    // The resource id follows the 24-byte header, so patching it reuses one large request for each
    // resource.
    gpu::putField<uint32_t>(request, 24, id);
    ASSERT_EQ(table.attachBacking(request, memory), OK_NODATA);
  }
  // With the total used up, even a single further entry is refused, and the refusal must leave the
  // count as it was for the sums below to hold.
  EXPECT_EQ(table.attachBacking(D::attachBacking(perList + 1, {{gputest::kRAM, 4, 0}}), memory),
            ERR_OUT_OF_MEMORY);
  // Replacing a list counts only the difference; dropping a resource gives its entries back.
  EXPECT_EQ(table.attachBacking(D::attachBacking(1, {{gputest::kRAM, 4, 0}}), memory), OK_NODATA);
  EXPECT_EQ(table.totalBackingEntries(), Resources2D::maxTotalBackingEntries -
                                             Resources2D::maxEntriesPerList + 1);
  // Resource 2 still holds a full list, so removing it gives back `maxEntriesPerList` entries; the
  // 1 left in the sum is resource 1's replacement list.
  table.remove(2);
  EXPECT_EQ(table.totalBackingEntries(), Resources2D::maxTotalBackingEntries -
                                             2 * Resources2D::maxEntriesPerList + 1);
}

}  // namespace
}  // namespace davoz
