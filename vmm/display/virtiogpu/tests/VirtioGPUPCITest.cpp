// The virtio-gpu PCI function driven by a guest-side driver with real rings in guest RAM and
// 4 KiB-fragmented backings: the 2D command set, frames in every format, fences and contexts,
// error answers, EDID and display events, blobs without 3D, scan-out ownership and reset.
#include <gtest/gtest.h>

#include "vmm/display/EDID.h"
#include "vmm/display/virtiogpu/tests/GPURig.h"
#include "vmm/machine/ExitStats.h"

namespace davoz::gputest {
namespace {

using namespace gpu;
using D = VirtioGPUDriver;

// Format codes the 2D and blob frame tests loop over. Code 5 is not among them: a 2D create and a
// blob scan-out both refuse it, and the request checks below rely on that.
constexpr uint32_t kFormats[] = {1, 2, 3, 4, 67, 68, 121, 134};

TEST(VirtioGPUPCI, IdentityAndConfiguration) {
  Rig rig;
  EXPECT_EQ(rig.window->vendorID(), 0x1AF4);
  EXPECT_EQ(rig.window->deviceID(), 0x1050);
  EXPECT_EQ(rig.window->subsystem(), VirtioGPUPCI::displaySubsystem);
  EXPECT_EQ(rig.window->classCode(), 0x030000u);
  EXPECT_EQ(ExitStats::pciLabel(*rig.window), "pci:VirtioGPUPCI") << "its name in exit statistics";
  EXPECT_EQ(rig.driver->deviceConfig(8, 4), 1u);   // num_scanouts
  EXPECT_EQ(rig.driver->deviceConfig(12, 4), 0u);  // num_capsets
  EXPECT_EQ(rig.driver->deviceFeatures(), VirtioGPU::deviceFeatures);
  // A render-only function shows another subsystem ID, and the scan-out count at configuration
  // offset 8 falls from 1 to 0.
  Rig::Options render;
  render.renderOnly = true;
  Rig r2(render);
  EXPECT_EQ(r2.window->subsystem(), VirtioGPUPCI::renderSubsystem);
  EXPECT_EQ(r2.driver->deviceConfig(8, 4), 0u);
}

// The driver reads each queue's size from the transport: the cursor queue's follows the layout.
TEST(VirtioGPUPCI, TheDriverReadsTheQueueSizesOfItsLayout) {
  struct Case {
    VirtioPCILayout layout;
    uint16_t control, cursor;
  } cases[] = {{VirtioPCILayout::compact, 256, 256}, {VirtioPCILayout::qemu, 256, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.layout));
    testsupport::FakeGuestRAM memory(kRAM, 4096);
    VirtioGPUSettings settings;
    settings.layout = c.layout;
    auto gpu = VirtioGPU::make(800, 600, 96, false, false, settings, nullptr);
    auto window = VirtioPCIWindow::make(memory, gpu, {}, VirtioGPUPCI::placement(*gpu, settings, false, 0x030000));
    const int bar = VirtioPCITransport::regsBARFor(c.layout);
    // Offset 24 answers for the queue last selected through offset 22, so the select write has to
    // come before each read; without it the second round would read queue 0 again.
    for (uint16_t queue : {0, 1}) {
      window->barWrite(bar, 22, 2, queue);  // queue_select
      EXPECT_EQ(window->barRead(bar, 24, 2), queue == 0 ? c.control : c.cursor) << "queue " << queue;
    }
  }
}

// Each side is held to 1..16384 on its own: 0x20000 becomes 1x16384 and 20000x0 becomes 16384x1.
// The layout word may carry a capital, and an unknown word ends at qemu just as an unset one does.
TEST(VirtioGPUPCI, SizesAreClampedAndLayoutsChosenFromTheEnvironment) {
  testsupport::MemfdGuestRAM memory(kRAM, 1 << 20);
  struct Case {
    int w, h;
    std::optional<std::string> layout;
    int expectW, expectH;
    VirtioPCILayout expectLayout;
  } cases[] = {
      {0, 20000, "Compact", 1, 16384, VirtioPCILayout::compact},
      {20000, 0, "qemu ", 16384, 1, VirtioPCILayout::qemu},
      {800, 600, "x", 800, 600, VirtioPCILayout::qemu},
      {800, 600, std::nullopt, 800, 600, VirtioPCILayout::qemu},
  };
  for (const auto& c : cases) {
    VirtioGPUSettings settings;
    // An absent word leaves the member alone, so the last row checks the default of the settings
    // themselves and not the parser's answer.
    if (c.layout) settings.layout = VirtioGPUSettings::parseLayout(*c.layout);
    auto d = VirtioGPU::make(c.w, c.h, 0, false, false, settings, nullptr);
    EXPECT_EQ(d->preferredSize(), EDID::Size(c.expectW, c.expectH));
    EXPECT_EQ(VirtioGPUPCI::placement(*d, settings, false, 0x030000).layout, c.expectLayout);
    // Placement and virtioShape each derive something from the layout and have to agree: a qemu
    // placement goes with a cursor queue of 16 entries, a compact one with 256.
    EXPECT_EQ(d->virtioShape().queueSizes.at(1), c.expectLayout == VirtioPCILayout::qemu ? 16u : 256u);
  }
}

// A display change made before any transport carries the GPU still counts in the configuration
// generation the driver first reads; later ones count on the transport.
TEST(VirtioGPUPCI, ADisplayChangeBeforeTheBusCountsInTheGeneration) {
  testsupport::MemfdGuestRAM memory(kRAM, 1 << 20);
  auto gpu = VirtioGPU::make(800, 600, 96, false, false, {}, nullptr);
  // Each size differs from the one before it, starting from 800x600. setPreferredSize answers
  // false for the size already set, so repeating one would stop the test here.
  ASSERT_TRUE(gpu->setPreferredSize(1024, 768));
  ASSERT_TRUE(gpu->setPreferredSize(1280, 800));
  auto window = VirtioPCIWindow::make(memory, gpu, {}, VirtioGPUPCI::placement(*gpu, {}, false, 0x030000));
  // Two changes were made with no transport to count them, so the new window must start at 2; the
  // third then counts on the transport and gives 3.
  EXPECT_EQ(window->transport().configGeneration(), 2u);
  ASSERT_TRUE(gpu->setPreferredSize(1920, 1080));
  EXPECT_EQ(window->transport().configGeneration(), 3u);
}

// What the GPU asks of its PCI function shows in the header the firmware first reads: memory
// decoding on from reset only for a VGA-class display with boot decoding, and in the qemu layout
// a capability list that starts at its highest entry.
TEST(VirtioGPUPCI, ItsFunctionHeaderFollowsClassSettingsAndLayout) {
  testsupport::MemfdGuestRAM memory(kRAM, 1 << 20);
  struct Case {
    const char* name;
    uint32_t classCode;
    bool bootDecode;
    VirtioPCILayout layout;
    bool decodeOn, descending;
  } cases[] = {
      {"VGA display", 0x030000, true, VirtioPCILayout::compact, true, false},
      {"other display class", 0x038000, true, VirtioPCILayout::compact, false, false},
      {"boot decoding off", 0x030000, false, VirtioPCILayout::qemu, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtioGPUSettings settings;
    settings.bootDecode = c.bootDecode;
    settings.layout = c.layout;
    auto gpu = VirtioGPU::make(800, 600, 96, false, false, settings, nullptr);
    auto window = VirtioPCIWindow::make(memory, gpu, {}, VirtioGPUPCI::placement(*gpu, settings, false, c.classCode));
    PCIConfig config(window);
    // Bit 1 of the command register at 0x04 is memory decoding. It is on in the first row alone:
    // the second has a class other than VGA, and the third has boot decoding switched off.
    EXPECT_EQ((config.read(0x04) & 0x2) != 0, c.decodeOn);
    // The dword at 0x08 holds the revision in its low byte and the class code in the upper 24
    // bits, hence the shift.
    EXPECT_EQ(config.read(0x08) >> 8, c.classCode);
    ASSERT_GE(config.caps.size(), 2u);
    const int first = static_cast<int>(config.read(0x34) & 0xFF);
    // The caps vector has to be in order of offset, not of list position, for this to work: its
    // front is at 0x40 in both layouts, while the qemu list is entered at its back.
    EXPECT_EQ(first, c.descending ? config.caps.back().offset : config.caps.front().offset);
    EXPECT_EQ(config.caps.front().offset, 0x40);
  }
}

// The whole path: create, fragmented backing, transfer, scan-out, flush; the frame is the
// guest's pixels in the host layout (formats already in it are handed over unchanged).
TEST(VirtioGPUPCI, FramesAreTheGuestPixelsInEveryFormat) {
  for (uint32_t format : kFormats) {
    SCOPED_TRACE(format);
    Rig rig;
    // A row is 67 * 4 = 268 bytes, so row 15 covers bytes 4020 to 4287 and crosses the first page
    // edge at 4096. A copy that handles one page per row would garble it.
    const uint32_t w = 67, h = 45;  // rows that end inside pages
    auto guest = pattern(w * h * 4, format);
    // showResource stops short of the flush, so the single frame expected below has to come from
    // the explicit one.
    rig.showResource(1, format, w, h, guest);
    ASSERT_EQ(rig.run(D::flush(1, {0, 0, w, h})), OK_NODATA);
    ASSERT_EQ(rig.frames.size(), 1u);
    // Comparing formats 1 and 2 with the raw guest bytes pins that this path touches nothing, the
    // fourth byte of each pixel included.
    bool inPlace = format == 1 || format == 2;
    EXPECT_EQ(rig.frames[0].pixels, inPlace ? guest : toHost(guest, format));
    EXPECT_EQ(rig.frames[0].width, 67);
    EXPECT_EQ(rig.dirtyFrames.at(0).dirty, (DirtyRect{0, 0, 67, 45}));
  }
}

TEST(VirtioGPUPCI, PartialScanoutIsConvertedAndCroppedAndDirtyRectanglesFollow) {
  Rig rig;
  const uint32_t w = 40, h = 30;
  auto guest = pattern(w * h * 4);
  rig.showResource(1, 1, w, h, guest);
  // Replaces the full scan-out from showResource with a window into the resource: columns 5 to 24
  // and rows 4 to 13.
  ASSERT_EQ(rig.run(D::setScanout(1, {5, 4, 20, 10})), OK_NODATA);
  // The first flush converts the whole scan-out, whatever rectangle it names.
  ASSERT_EQ(rig.run(D::flush(1, {0, 0, 8, 6})), OK_NODATA);
  std::vector<uint8_t> expect;
  // Resource row y starts at pixel y * 40, so row 4 of the window runs from pixel 165 up to 185,
  // which is 80 bytes. Ten such rows follow each other without gaps.
  for (uint32_t y = 4; y < 14; ++y) {
    auto row = toHost({guest.begin() + (y * w + 5) * 4, guest.begin() + (y * w + 25) * 4}, 1);
    expect.insert(expect.end(), row.begin(), row.end());
  }
  ASSERT_EQ(rig.dirtyFrames.size(), 1u);
  EXPECT_EQ(rig.dirtyFrames[0].pixels, expect);
  // The dirty rectangle is the flush cut to the scan-out and moved to the scan-out's origin:
  // columns 0-7 and 5-24 share 5-7, rows 0-5 and 4-13 share 4-5, which leaves 3 by 2 at 0,0.
  EXPECT_EQ(rig.dirtyFrames[0].dirty, (DirtyRect{0, 0, 3, 2}));
  // A flush entirely outside the scan-out gives no frame but still counts.
  ASSERT_EQ(rig.run(D::flush(1, {30, 20, 5, 5})), OK_NODATA);
  EXPECT_EQ(rig.dirtyFrames.size(), 1u);
  EXPECT_EQ(rig.device->scanoutStats().frames2D, 2);
}

TEST(VirtioGPUPCI, FencesAndContextsAreEchoed) {
  // The context ID comes back in every row, whatever the flags. The fence ID needs FLAG_FENCE: the
  // second row sends 7 and expects 0. The third fence is wider than 32 bits, which catches a reply
  // that keeps just the low word.
  struct Case {
    uint32_t flags;
    uint64_t fence;
    uint32_t ctx;
    uint32_t expectFlags;
    uint64_t expectFence;
  } cases[] = {
      {FLAG_FENCE, 7, 3, FLAG_FENCE, 7},
      {0, 7, 3, 0, 0},
      {FLAG_FENCE | FLAG_INFO_RING_IDX, 0x1234'5678'9ABC, 9, FLAG_FENCE | FLAG_INFO_RING_IDX,
       0x1234'5678'9ABC},
  };
  Rig rig;
  for (const auto& c : cases) {
    // The first request succeeds and the second fails, since resource ID 0 is refused, so the echo
    // is checked on error answers too. A driver waiting on a fence could wait forever if errors
    // dropped it.
    for (auto request : {D::getDisplayInfo(), D::create2D(0, 1, 1, 1)}) {
      auto reply = rig.gpu->run(D::withHeader(request, c.flags, c.fence, c.ctx, 5));
      EXPECT_EQ(reply.flags, c.expectFlags);
      EXPECT_EQ(reply.fenceID, c.expectFence);
      EXPECT_EQ(reply.ctxID, c.ctx);
      EXPECT_EQ(reply.ringIdx, 0) << "no ring index without a 3D layer";
    }
  }
}

TEST(VirtioGPUPCI, BadRequestsGetTheirErrorAnswers) {
  Rig rig;
  auto pages = rig.gpu->scatteredPages(64 * 64 * 4);
  // Resource 1 stays without backing and resource 2 gets one byte less than its 16 * 16 * 4 =
  // 1024, so the transfer rows below can tell a missing backing (ERR_UNSPEC) from a short one
  // (ERR_INVALID_PARAMETER).
  ASSERT_EQ(rig.run(D::create2D(1, 1, 64, 64)), OK_NODATA);
  ASSERT_EQ(rig.run(D::create2D(2, 1, 16, 16)), OK_NODATA);
  ASSERT_EQ(rig.run(D::attachBacking(2, rig.gpu->scatteredPages(16 * 16 * 4 - 1))), OK_NODATA);
  // The request still announces the whole entry list while the last byte of its last entry is
  // gone.
  auto truncated = D::attachBacking(1, pages);
  truncated.resize(truncated.size() - 1);
  // The entry begins on the last page of RAM and runs 4096 bytes past the end, so a check of its
  // start address alone would let it through.
  std::vector<Entry> outside{{kRAM + kRAMSize - 4096, 8192, 0}};
  auto shortEDID = D::getEDID();
  shortEDID.resize(31);
  // The rows share one device and run in order, which works because each is refused: ID 3 stays
  // free through all its creates. Limits are hit by one where possible: a scan-out at x 1 and 64
  // wide ends at 65 of 64, a flush of rows 60 to 64 needs a 65th row. 16384x16384 passes the side
  // limit but needs 1 GiB at four bytes a pixel, so it gets the memory error instead.
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint32_t answer;
  } cases[] = {
      {"23-byte header", std::vector<uint8_t>(23, 0), ERR_UNSPEC},
      {"unknown type", D::header(0x0999), ERR_UNSPEC},
      {"capset info without 3D", D::header(GET_CAPSET_INFO), ERR_UNSPEC},
      {"cursor type on control queue", D::header(UPDATE_CURSOR), ERR_UNSPEC},
      {"create id 0", D::create2D(0, 1, 4, 4), ERR_INVALID_RESOURCE_ID},
      {"create id in use", D::create2D(1, 1, 4, 4), ERR_INVALID_RESOURCE_ID},
      {"create format 5", D::create2D(3, 5, 4, 4), ERR_INVALID_PARAMETER},
      {"create width 0", D::create2D(3, 1, 0, 4), ERR_INVALID_PARAMETER},
      {"create height 16385", D::create2D(3, 1, 4, 16385), ERR_INVALID_PARAMETER},
      {"create beyond the pixel budget", D::create2D(3, 1, 16384, 16384), ERR_OUT_OF_MEMORY},
      {"unref unknown", D::unref(9), ERR_INVALID_RESOURCE_ID},
      {"scan-out 1 for resource 0", D::setScanout(0, {0, 0, 1, 1}, 1), ERR_INVALID_SCANOUT_ID},
      {"scan-out unknown resource", D::setScanout(9, {0, 0, 1, 1}), ERR_INVALID_RESOURCE_ID},
      {"scan-out too wide", D::setScanout(1, {1, 0, 64, 64}), ERR_INVALID_PARAMETER},
      {"scan-out empty", D::setScanout(1, {0, 0, 0, 64}), ERR_INVALID_PARAMETER},
      {"flush unknown", D::flush(9, {0, 0, 1, 1}), ERR_INVALID_RESOURCE_ID},
      {"flush outside", D::flush(1, {0, 60, 64, 5}), ERR_INVALID_PARAMETER},
      {"transfer without backing", D::transfer(1, {0, 0, 64, 64}, 0), ERR_UNSPEC},
      {"transfer outside", D::transfer(1, {0, 0, 65, 1}, 0), ERR_INVALID_PARAMETER},
      {"transfer beyond a short backing", D::transfer(2, {0, 0, 16, 16}, 0),
       ERR_INVALID_PARAMETER},
      {"transfer with a huge offset", D::transfer(2, {0, 0, 1, 1}, ~0ull), ERR_INVALID_PARAMETER},
      {"attach unknown", D::attachBacking(9, pages), ERR_INVALID_RESOURCE_ID},
      {"attach truncated list", truncated, ERR_INVALID_PARAMETER},
      {"attach outside RAM", D::attachBacking(1, outside), ERR_INVALID_PARAMETER},
      {"detach unknown", D::detachBacking(9), ERR_INVALID_RESOURCE_ID},
      {"edid scanout 1", D::getEDID(1), ERR_INVALID_SCANOUT_ID},
      {"edid too short", shortEDID, ERR_UNSPEC},
      {"blob without the blob mode", D::createBlob(5, pages, 4096), ERR_UNSPEC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rig.gpu->run(c.request);
    EXPECT_EQ(reply.type, c.answer);
    // An error answer is the bare 24-byte reply header; a longer used length would tell the driver
    // that a body follows.
    EXPECT_EQ(reply.usedLength, 24u);
  }
  // Nothing failed changed the table: the backing of 1 is still absent.
  EXPECT_EQ(rig.run(D::transfer(1, {0, 0, 64, 64}, 0)), ERR_UNSPEC);
}

// Every transfer that got as far as copying rows counts, with its whole rectangle, also when
// it has no rows or a row fails; one refused before the copy does not.
TEST(VirtioGPUPCI, TransfersThatReachTheRowCopyAreCounted) {
  Rig rig;
  ASSERT_EQ(rig.run(D::create2D(1, 1, 64, 64)), OK_NODATA);
  ASSERT_EQ(rig.run(D::attachBacking(1, rig.gpu->scatteredPages(64 * 64 * 4))), OK_NODATA);
  ASSERT_EQ(rig.run(D::create2D(2, 1, 16, 16)), OK_NODATA);
  // Rows are 64 bytes, so fifteen fit into the 1023 bytes and the sixteenth, bytes 960 to 1023,
  // misses its last one. The transfer fails there and is still counted with all 1024 bytes.
  ASSERT_EQ(rig.run(D::attachBacking(2, rig.gpu->scatteredPages(16 * 16 * 4 - 1))), OK_NODATA);
  // Resource 3 never gets a backing; the row named for that needs it so.
  ASSERT_EQ(rig.run(D::create2D(3, 1, 8, 8)), OK_NODATA);
  // The count is taken after the checks for resource, rectangle and backing but does not depend on
  // the copy's outcome. With offset ~0ull a row's end would wrap round 64 bits if simply added up,
  // and the request must still be refused, yet its 2 * 3 * 4 = 24 bytes count.
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint32_t answer;
    int64_t transfers, bytes;
  } cases[] = {
      {"whole resource", D::transfer(1, {0, 0, 64, 64}, 0), OK_NODATA, 1, 64 * 64 * 4},
      {"no rows", D::transfer(1, {0, 0, 64, 0}, 0), OK_NODATA, 1, 0},
      {"a row past the backing", D::transfer(2, {0, 0, 16, 16}, 0), ERR_INVALID_PARAMETER, 1,
       16 * 16 * 4},
      {"an offset no backing reaches", D::transfer(1, {0, 0, 2, 3}, ~0ull), ERR_INVALID_PARAMETER,
       1, 2 * 3 * 4},
      {"no backing", D::transfer(3, {0, 0, 8, 8}, 0), ERR_UNSPEC, 0, 0},
      {"unknown resource", D::transfer(9, {0, 0, 1, 1}, 0), ERR_INVALID_RESOURCE_ID, 0, 0},
      {"outside the resource", D::transfer(1, {0, 0, 65, 1}, 0), ERR_INVALID_PARAMETER, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters add up over the device's life and the rows share one device, so each row looks
    // at the difference.
    const auto before = rig.device->scanoutStats();
    EXPECT_EQ(rig.run(c.request), c.answer);
    const auto after = rig.device->scanoutStats();
    EXPECT_EQ(after.transfers2D - before.transfers2D, c.transfers);
    EXPECT_EQ(after.transferBytes2D - before.transferBytes2D, c.bytes);
  }
}

// Counts the places where the text occurs, moving on by one character after each hit, so
// overlapping hits count too: "aaa" holds "aa" twice.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// HV_TRACE logs every control command; HV_GPU_STATS writes the statistics line after a flush of
// the shown resource at most once per period. Neither writes anything when unset.
TEST(VirtioGPUPCI, CommandLogAndStatisticsLineFollowTheirSwitches) {
  Rig::Options o;
  o.settings.commandLog = true;
  o.settings.statsInterval = 1;
  testing::internal::CaptureStderr();
  {
    // The rig lives in its own block so that it is destroyed before the capture ends, and what its
    // teardown writes would land in the checked text as well.
    Rig rig(o);
    rig.showResource(1, 2, 4, 4, pattern(64));
    rig.run(D::flush(1, {0, 0, 4, 4}));
    rig.run(D::flush(1, {0, 0, 4, 4}));  // within the period: no second line
    // The test moves the clock itself: one step of 1'000'000'000 is enough to pass the interval of
    // 1, and no real waiting is involved.
    rig.clock.advance(1'000'000'000);
    rig.run(D::flush(1, {0, 0, 4, 4}));
  }
  const std::string on = testing::internal::GetCapturedStderr();
  // The length is that of the request: a 24-byte header plus four 32-bit fields (ID, format,
  // width, height) makes 40. A flush adds a 16-byte rectangle, an ID and padding, which makes 48.
  EXPECT_NE(on.find("gpu-pci cmd=0x101 len=40\n"), std::string::npos) << on;
  EXPECT_EQ(count(on, "gpu-pci cmd=0x104 len=48\n"), 3u) << on;
  // Two lines are expected from three flushes, one after the first and one after the third. The
  // text stops at "frames2d=" because the number behind it differs between them. The 64 bytes are
  // the one 4x4 transfer.
  EXPECT_EQ(count(on, "[gpu] stats: scanout: blob_set=0 blob_frames=0 zero_copy=0 converted=0 "
                      "gather_frames=0 gather_bytes=0 views=[] view_fail=0 blob_flush_ms=- t2d=1 "
                      "t2d_bytes=64 t2d_ms=0.000 frames2d="),
            2u)
      << on;
  // The last line says 3 frames, so the flush that printed no line was still counted.
  EXPECT_NE(on.find(" frames2d=3 flush2d_ms=0.000 gpu_frames=0 gpu_done=0 flips_held=0 flips_forced=0 "
                    "flip_hold_ms=-\n"),
            std::string::npos)
      << on;

  // The same work with default settings must leave both texts out.
  testing::internal::CaptureStderr();
  {
    Rig rig;
    rig.showResource(1, 2, 4, 4, pattern(64));
    rig.run(D::flush(1, {0, 0, 4, 4}));
  }
  const std::string off = testing::internal::GetCapturedStderr();
  EXPECT_EQ(off.find("gpu-pci cmd="), std::string::npos) << off;
  EXPECT_EQ(off.find("[gpu] stats:"), std::string::npos) << off;
}

TEST(VirtioGPUPCI, MalformedChainsCompleteWithNothingWritten) {
  Rig rig;
  auto& q = rig.driver->queue(0);
  auto request = D::getDisplayInfo();
  // The chains are written descriptor by descriptor, with fixed numbers 10 to 14 that do not
  // overlap, because each has a shape a well-behaved driver would not build.
  uint64_t req = rig.ram.allocBytes(request);
  uint64_t resp = rig.ram.alloc(512);
  // Readable after writable.
  q.writeDescriptor(10, resp, 512, VirtQueue::WRITE | VirtQueue::NEXT, 11);
  q.writeDescriptor(11, req, 24, 0, 0);
  q.makeAvailable(10);
  // Indirect.
  q.writeDescriptor(12, req, 16, VirtQueue::INDIRECT, 0);
  q.makeAvailable(12);
  // Response area outside guest RAM.
  q.writeDescriptor(13, req, 24, VirtQueue::NEXT, 14);
  // The address is the first byte past RAM, so the request itself is readable and just its answer
  // has nowhere to go.
  q.writeDescriptor(14, kRAM + kRAMSize, 512, VirtQueue::WRITE, 0);
  q.makeAvailable(13);
  // One kick covers all three chains: a refused one must not hold up those behind it. Each head
  // comes back in order with length 0, or the guest would lose its descriptors for good.
  rig.driver->kick(0);
  for (uint32_t head : {10u, 12u, 13u}) {
    auto used = q.takeUsed();
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, (testsupport::VirtQueueDriver::Used{head, 0}));
  }
}

TEST(VirtioGPUPCI, ALoopingChainIsCutAtTheQueueSizeAndExecuted) {
  Rig rig;
  auto& q = rig.driver->queue(0);
  uint64_t req = rig.ram.allocBytes(D::getDisplayInfo());
  uint64_t resp = rig.ram.alloc(512);
  // The writable descriptor links to itself: the walk stops after as many descriptors as the
  // queue has entries and the request runs with what was gathered.
  q.writeDescriptor(20, req, 24, VirtQueue::NEXT, 21);
  q.writeDescriptor(21, resp, 512, VirtQueue::WRITE | VirtQueue::NEXT, 21);
  q.makeAvailable(20);
  rig.driver->kick(0);
  // The used length is the real size of the answer, a 24-byte header and 16 scan-outs of 24 bytes,
  // 408 in all, and not the many times 512 that the loop offers as room. It fits into the first
  // piece, so the header can be read back at resp.
  EXPECT_EQ(q.takeUsed(), (testsupport::VirtQueueDriver::Used{20, 24 + 16 * 24}));
  EXPECT_EQ(field<uint32_t>(rig.ram.readBytes(resp, 4), 0), OK_DISPLAY_INFO);
}

TEST(VirtioGPUPCI, CursorQueueBuffersComeBackEmptyInOrder) {
  Rig rig;
  auto& cursor = rig.driver->queue(1);
  // A cursor request is 56 bytes, and the two bytes set below form the little-endian type 0x0301,
  // a cursor move. The chains have no writable part, so the only possible used length is 0.
  std::vector<uint8_t> move(56, 0);
  move[0] = 0x01;
  move[1] = 0x03;
  auto a = cursor.chain().readable(move).build();
  auto b = cursor.chain().readable(move).build();
  rig.driver->kick(1);
  EXPECT_EQ(cursor.takeUsed(), (testsupport::VirtQueueDriver::Used{a.head, 0}));
  EXPECT_EQ(cursor.takeUsed(), (testsupport::VirtQueueDriver::Used{b.head, 0}));
}

TEST(VirtioGPUPCI, DisplayInfoAndEDID) {
  Rig::Options o;
  o.features = VirtioPCITransport::featureVersion1;  // without EDID first
  Rig rig(o);
  auto info = rig.gpu->run(D::getDisplayInfo());
  ASSERT_EQ(info.type, OK_DISPLAY_INFO);
  // The answer has room for 16 scan-outs of 24 bytes: x, y, width, height, enabled, flags. That
  // puts the first one's width at 8, height at 12 and enabled at 16; the others stay zero.
  ASSERT_EQ(info.body.size(), 16u * 24);
  EXPECT_EQ(field<uint32_t>(info.body, 8), 1024u);
  EXPECT_EQ(field<uint32_t>(info.body, 12), 768u);
  EXPECT_EQ(field<uint32_t>(info.body, 16), 1u);
  EXPECT_TRUE(std::all_of(info.body.begin() + 24, info.body.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(rig.run(D::getEDID()), ERR_UNSPEC);

  // Negotiates again on the same rig, now with the EDID bit. The same request that was just
  // refused has to succeed.
  rig.start(VirtioPCITransport::featureVersion1 | VirtioGPU::featureEDID);
  auto edid = rig.gpu->run(D::getEDID());
  ASSERT_EQ(edid.type, OK_EDID);
  // The body is a 32-bit size, 32 bits of padding and a fixed field of 1024 bytes, 1032 in all.
  // The size says how much of the field counts, here 256, and the data starts at offset 8.
  ASSERT_EQ(edid.body.size(), 1032u);
  EXPECT_EQ(field<uint32_t>(edid.body, 0), 256u);
  auto expected = EDID::make(1024, 768, 96, std::nullopt, EDID::edidMaxModePixels);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), edid.body.begin() + 8));
}

TEST(VirtioGPUPCI, RequireEDIDRefusesADriverWithoutEDIDOrMSIX) {
  Rig::Options o;
  o.requireEDID = true;
  o.features = 0;
  Rig rig(o);
  // Version 1 alone is refused and version 1 with EDID accepted on the same rig, so a failed
  // attempt does not bar a later one.
  EXPECT_FALSE(rig.driver->negotiate(VirtioPCITransport::featureVersion1));
  EXPECT_TRUE(rig.driver->negotiate(VirtioPCITransport::featureVersion1 | VirtioGPU::featureEDID));
}

TEST(VirtioGPUPCI, EventsClearTakesBytesAtTheirOffsets) {
  Rig rig;
  // Bit 0 set by a display change, cleared by a one-byte write at offset 4.
  rig.device->setPreferredSize(800, 600);
  EXPECT_EQ(rig.driver->deviceConfig(0, 4), VirtioGPU::eventDisplay);
  // The clear word occupies offsets 4 to 7, so a byte at offset 5 stands for bits 8 to 15: 0x01
  // there means 0x100 and must leave bit 0 set.
  rig.driver->setDeviceConfig(5, 1, 0x01);
  EXPECT_EQ(rig.driver->deviceConfig(0, 4), VirtioGPU::eventDisplay) << "bit 8 only";
  // Offset 8 is the scan-out count, not part of the clear word; taking the offset modulo four
  // would wrongly clear the event here.
  rig.driver->setDeviceConfig(8, 4, 0xFFFF'FFFF);
  EXPECT_EQ(rig.driver->deviceConfig(0, 4), VirtioGPU::eventDisplay) << "beyond offset 7";
  rig.driver->setDeviceConfig(4, 4, 0xFFFF'FFFF);
  EXPECT_EQ(rig.driver->deviceConfig(0, 4), 0u);
}

TEST(VirtioGPUPCI, DisplayChangeInterruptWaitsForTheFirstScanout) {
  Rig rig;
  rig.lines.clear();
  EXPECT_TRUE(rig.device->setPreferredSize(1280, 720));
  EXPECT_FALSE(rig.device->setPreferredSize(1280, 720)) << "same size";
  EXPECT_TRUE(rig.lines.empty()) << "deferred until a scan-out";
  // The new size can be asked for at once, even though the interrupt that announces it is still
  // held back.
  auto info = rig.gpu->run(D::getDisplayInfo());
  EXPECT_EQ(field<uint32_t>(info.body, 8), 1280u);
  // Bit 1 of the ISR is the configuration change. It must still be 0 here and turn up after the
  // first scan-out.
  EXPECT_EQ(rig.driver->readISR() & 2, 0);
  rig.showResource(1, 1, 8, 8, pattern(256));
  EXPECT_EQ(rig.driver->readISR() & 2, 2) << "sent at the end of the notification";
}

TEST(VirtioGPUPCI, DisablingTheScanoutShowsBlackOnceAndResetGivesTheDisplayBack) {
  Rig rig;
  rig.showResource(1, 1, 8, 4, pattern(128));
  EXPECT_EQ(rig.scanoutChanges, std::vector<bool>{true});
  EXPECT_EQ(rig.ownershipChanges, std::vector<bool>{true});
  // Starts the frame list afresh, so what follows counts black frames and nothing else.
  rig.frames.clear();
  ASSERT_EQ(rig.run(D::setScanout(0, {0, 0, 0, 0})), OK_NODATA);
  ASSERT_EQ(rig.frames.size(), 1u);
  // The black frame keeps the size of the scan-out it replaces, 8 * 4 pixels of four zero bytes,
  // although the disabling request names an empty rectangle.
  EXPECT_EQ(rig.frames[0].pixels, std::vector<uint8_t>(8 * 4 * 4, 0));
  ASSERT_EQ(rig.run(D::setScanout(0, {0, 0, 0, 0})), OK_NODATA);
  EXPECT_EQ(rig.frames.size(), 1u) << "no second black frame";
  EXPECT_EQ(rig.ownershipChanges, std::vector<bool>{true}) << "still owned after disabling";
  // Ownership ends with the reset and not with the disabled scan-out: the second entry, false,
  // appears here. The reset adds no frame of its own.
  rig.driver->reset();
  EXPECT_EQ(rig.ownershipChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.frames.size(), 1u);
}

TEST(VirtioGPUPCI, UnrefOfTheShownResourceDisablesTheScanout) {
  Rig rig;
  rig.showResource(1, 1, 8, 4, pattern(128));
  // A scan-out names its resource by ID. If it outlived the unref, the next resource created as 1
  // could appear on the screen without being asked for.
  ASSERT_EQ(rig.run(D::unref(1)), OK_NODATA);
  EXPECT_FALSE(rig.device->isScanoutActive());
  EXPECT_EQ(rig.run(D::create2D(1, 1, 8, 4)), OK_NODATA) << "the id is free again";
}

TEST(VirtioGPUPCI, DetachedBackingCannotBeTransferred) {
  Rig rig;
  rig.showResource(1, 1, 8, 4, pattern(128));
  ASSERT_EQ(rig.run(D::detachBacking(1)), OK_NODATA);
  // The answer is the one for a resource that never had a backing, ERR_UNSPEC, and not the one for
  // a backing that is too short.
  EXPECT_EQ(rig.run(D::transfer(1, {0, 0, 8, 4}, 0)), ERR_UNSPEC);
}

// Blob resources in guest memory, shown and flushed without 3D.
struct BlobRig : Rig {
  // Sets both halves of the blob mode: the device's own switch and the feature bit the driver
  // accepts. The function is static because its result feeds the base constructor, before the
  // derived object exists.
  static Options options() {
    Options o;
    o.settings.blob = true;
    o.features = VirtioPCITransport::featureVersion1 | VirtioGPU::featureEDID |
                 VirtioGPU::featureResourceBlob;
    return o;
  }
  BlobRig() : Rig(options()) {}
};

TEST(VirtioGPUPCI, BlobScanoutFramesAreTheGuestBytes) {
  for (uint32_t format : kFormats) {
    SCOPED_TRACE(format);
    BlobRig rig;
    // Format 1 gets a tight stride of 256 bytes, the others 64 bytes of padding for 320, so the
    // frame has to drop the tail of each row.
    const uint32_t w = 64, h = 32, stride = w * 4 + (format == 1 ? 0 : 64);
    // Blob sizes are whole pages: 256 * 32 = 8192 already is one, while 320 * 32 = 10240 is
    // rounded up to 12288. The pattern fills the padding too, so leaked padding would show up in
    // the comparison.
    const uint64_t size = (uint64_t{stride} * h + 4095) / 4096 * 4096;
    auto pages = rig.gpu->scatteredPages(size);
    auto guest = pattern(size, format);
    rig.gpu->writeThrough(pages, 0, guest);
    ASSERT_EQ(rig.run(D::createBlob(7, pages, size)), OK_NODATA);
    D::BlobScanout b{7, w, h, format, stride, 0, {0, 0, w, h}};
    ASSERT_EQ(rig.run(D::setScanoutBlob(b)), OK_NODATA);
    ASSERT_EQ(rig.run(D::flush(7, {0, 0, w, h})), OK_NODATA);
    std::vector<uint8_t> expect;
    for (uint32_t y = 0; y < h; ++y) {
      std::vector<uint8_t> row(guest.begin() + y * stride, guest.begin() + y * stride + w * 4);
      if (format != 1) row = toHost(row, format);
      expect.insert(expect.end(), row.begin(), row.end());
    }
    ASSERT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(rig.frames[0].pixels, expect);
    auto stats = rig.device->scanoutStats();
    EXPECT_EQ(stats.views, (std::map<std::string, int64_t>{{"remapped", 1}}));
    // Which of the two counters moves depends on the format and stride, so the test fixes just
    // their sum.
    EXPECT_EQ(stats.zeroCopyFrames + stats.convertedFrames, 1);
  }
}

TEST(VirtioGPUPCI, BlobRequestsAreChecked) {
  BlobRig rig;
  auto page = rig.gpu->scatteredPages(4096);
  auto two = rig.gpu->scatteredPages(8192);
  ASSERT_EQ(rig.run(D::create2D(1, 1, 4, 4)), OK_NODATA);
  ASSERT_EQ(rig.run(D::createBlob(2, two, 8192)), OK_NODATA);
  // 2D resources and blobs share one ID space, so each kind is refused on the other's ID. At
  // stride 256, 33 rows need 8448 bytes and overrun the 8192-byte blob, while 32 rows fill it
  // exactly and are accepted after the loop. A stride of 15 is one short of four pixels.
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint32_t answer;
  } cases[] = {
      {"size 4095", D::createBlob(3, page, 4095), ERR_INVALID_PARAMETER},
      {"size 0", D::createBlob(3, page, 0), ERR_INVALID_PARAMETER},
      {"flags 8", D::createBlob(3, page, 4096, BLOB_MEM_GUEST, 8), ERR_INVALID_PARAMETER},
      {"host memory", D::createBlob(3, page, 4096, 2), ERR_INVALID_PARAMETER},
      {"blob id", D::createBlob(3, page, 4096, 1, 0, 5), ERR_INVALID_PARAMETER},
      {"entries short of the size", D::createBlob(3, page, 8192), ERR_INVALID_PARAMETER},
      {"no entries", D::createBlob(3, {}, 4096), ERR_INVALID_PARAMETER},
      {"id of a 2D resource", D::createBlob(1, page, 4096), ERR_INVALID_RESOURCE_ID},
      {"2D create on a blob id", D::create2D(2, 1, 4, 4), ERR_INVALID_RESOURCE_ID},
      {"scan-out 1", D::setScanoutBlob({2, 4, 4, 1, 16, 0, {0, 0, 4, 4}, 1}),
       ERR_INVALID_SCANOUT_ID},
      {"scan-out of a 2D resource", D::setScanoutBlob({1, 4, 4, 1, 16, 0, {0, 0, 4, 4}}),
       ERR_INVALID_RESOURCE_ID},
      {"stride too small", D::setScanoutBlob({2, 4, 4, 1, 15, 0, {0, 0, 4, 4}}),
       ERR_INVALID_PARAMETER},
      {"rectangle wider than the mode", D::setScanoutBlob({2, 4, 4, 1, 16, 0, {1, 0, 4, 4}}),
       ERR_INVALID_PARAMETER},
      {"format 5", D::setScanoutBlob({2, 4, 4, 5, 16, 0, {0, 0, 4, 4}}), ERR_INVALID_PARAMETER},
      {"beyond the blob", D::setScanoutBlob({2, 64, 33, 1, 256, 0, {0, 0, 64, 33}}),
       ERR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.run(c.request), c.answer);
  }
  EXPECT_EQ(rig.run(D::setScanoutBlob({2, 64, 32, 1, 256, 0, {0, 0, 64, 32}})), OK_NODATA)
      << "exactly the blob's size";
  // Resource 0 switches the scan-out off, and the zero format, size and stride that come with it
  // are not held against the request.
  EXPECT_EQ(rig.run(D::setScanoutBlob({0, 0, 0, 0, 0, 0, {0, 0, 0, 0}})), OK_NODATA);
  EXPECT_FALSE(rig.device->isScanoutActive());
  EXPECT_EQ(rig.run(D::unref(2)), OK_NODATA);
  EXPECT_EQ(rig.run(D::unref(2)), ERR_INVALID_RESOURCE_ID);
}

TEST(VirtioGPUPCI, ZeroCopyBlobFramesAreReleasedOnce) {
  BlobRig rig;
  std::vector<gpu::ScanoutBlobFrame> taken;
  // Returning true means the host has taken the frame, and the ordinary frame sink then gets
  // nothing.
  rig.device->setOnScanoutBlobFrame([&](const gpu::ScanoutBlobFrame& f) {
    taken.push_back(f);
    return true;
  });
  auto pages = rig.gpu->scatteredPages(16384);
  auto guest = pattern(16384);
  rig.gpu->writeThrough(pages, 0, guest);
  ASSERT_EQ(rig.run(D::createBlob(7, pages, 16384)), OK_NODATA);
  ASSERT_EQ(rig.run(D::setScanoutBlob({7, 32, 32, 2, 128, 0, {0, 0, 32, 32}})), OK_NODATA);
  ASSERT_EQ(rig.run(D::flush(7, {0, 0, 32, 32})), OK_NODATA);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(rig.frames.empty()) << "the host took the frame";
  // The scan-out needs 32 * 128 = 4096 bytes, but all 16384 are compared: the scattered guest
  // pages must lie behind base as one unbroken run.
  EXPECT_TRUE(std::equal(guest.begin(), guest.end(), taken[0].base)) << "same guest pages";
  taken[0].done();
  taken[0].done();
  EXPECT_EQ(rig.device->scanoutStats().gpuDone, 1);
  // After a reset a release changes nothing.
  ASSERT_EQ(rig.run(D::setScanoutBlob({7, 32, 32, 2, 128, 0, {0, 0, 32, 32}})), OK_NODATA);
  ASSERT_EQ(rig.run(D::flush(7, {0, 0, 32, 32})), OK_NODATA);
  ASSERT_EQ(taken.size(), 2u);
  // The copy in taken outlives the reset, so its release arrives late. It must be harmless and
  // leave the count at 1.
  rig.driver->reset();
  taken[1].done();
  EXPECT_EQ(rig.device->scanoutStats().gpuDone, 1);
}

TEST(VirtioGPUPCI, SummaryOfAFreshDevice) {
  Rig rig;
  // A time without a sample prints as "-", not as 0.000, which is what one transfer on a standing
  // clock gives in the statistics test.
  EXPECT_EQ(rig.device->scanoutStats().summary(),
            "scanout: blob_set=0 blob_frames=0 zero_copy=0 converted=0 gather_frames=0 "
            "gather_bytes=0 views=[] view_fail=0 blob_flush_ms=- t2d=0 t2d_bytes=0 t2d_ms=- "
            "frames2d=0 flush2d_ms=- gpu_frames=0 gpu_done=0 flips_held=0 flips_forced=0 "
            "flip_hold_ms=-");
}

TEST(VirtioGPUPCI, TheSplitMovesTheThreeDLayerOffTheDisplayFunction) {
  VirtioGPUSettings both;
  // Both switches are needed for a split. With split3D alone there is no 3D layer to move, and
  // with gpu3d alone it stays on the display function, so forDisplayFunction leaves those two
  // settings as they are.
  both.gpu3d.enabled = both.split3D = true;
  EXPECT_TRUE(both.isSplit3D());
  auto display = both;
  display.gpu3d.enabled = false;
  EXPECT_EQ(both.forDisplayFunction(), display) << "only 3D is taken off";
  VirtioGPUSettings only;
  only.split3D = true;
  EXPECT_FALSE(only.isSplit3D());
  EXPECT_EQ(only.forDisplayFunction(), only);
  VirtioGPUSettings unsplit;
  unsplit.gpu3d.enabled = true;
  EXPECT_FALSE(unsplit.isSplit3D());
  EXPECT_TRUE(unsplit.forDisplayFunction().gpu3d.enabled);
}

}  // namespace
}  // namespace davoz::gputest
