// keltovd on our paravirtual display: markers, device checks, modes, monitor changes, presents
// through the dirty ring into the presenter's surface, and the hardware pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "guest/keltovd/tests/KeltoMachine.h"

namespace {

using namespace keltotest;
using Reg = davoz::VDisplayPCI::Reg;
using guestharness::MonitorModeSet;
using Size = std::pair<UINT, UINT>;

// The status a refused start returns. It is unsigned because markers are read back as uint32_t,
// while NTSTATUS is signed and has to be cast before comparing.
constexpr uint32_t kConfigError = 0xC0000182;

TEST(KeltoVdEntry, MarkersRecordTheRegistration) {
  {
    Machine m;
    ASSERT_EQ(m.load(), STATUS_SUCCESS);
    EXPECT_EQ(m.marker("VdEntryReached"), 1u);
    EXPECT_EQ(m.marker("VdEntryStatus"), 0u);
    EXPECT_EQ(m.marker("VdDdiVersion"), 0x11008u);
    EXPECT_TRUE(m.display->displayOnly());
  }
  // The harness is told to fail the driver's initialization with this status. DriverEntry has to
  // pass it on unchanged and still leave both entry markers, so a failed load can be told from one
  // that never ran.
  Machine refused(1920, 1080, {}, false, STATUS_NO_MEMORY);
  EXPECT_EQ(refused.load(), STATUS_NO_MEMORY);
  EXPECT_EQ(refused.marker("VdEntryReached"), 1u);
  EXPECT_EQ(refused.marker("VdEntryStatus"), uint32_t(STATUS_NO_MEMORY));
}

// Between addDevice and startDevice the driver has a context but no running device. Present and
// commit must fail there without leaving a VdFail marker, and a power change must succeed; once
// the device is started, a failing call does record its status under the name of the call.
TEST(KeltoVdEntry, CallsBeforeStartAreGatedWithoutMarkers) {
  Machine m;
  ASSERT_EQ(m.load(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->addDevice(), STATUS_SUCCESS);
  DXGKARG_PRESENT_DISPLAYONLY present{};
  present.BytesPerPixel = 4;
  EXPECT_EQ(m.display->presentDisplayOnly(present), STATUS_UNSUCCESSFUL);
  guestharness::VidPn v;
  v.addPath(0, 0);
  EXPECT_EQ(m.display->commitVidPn(v, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
  EXPECT_FALSE(m.marker("VdFail_PresentDisplayOnly"));
  EXPECT_FALSE(m.marker("VdFail_CommitVidPn"));

  ASSERT_EQ(m.display->startDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.marker("VdStart"), 0u);
  EXPECT_EQ(m.display->dispatchIoRequest(), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m.marker("VdFail_DispatchIoRequest"), uint32_t(STATUS_NOT_IMPLEMENTED));
  DXGK_DRIVERCAPS caps;
  // The buffer is real but its stated size is only 100 bytes, less than the structure needs. The
  // driver has to go by the size it is told; the same call with sizeof caps then succeeds.
  EXPECT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_DRIVERCAPS, &caps, 100), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(m.marker("VdFail_QueryAdapterInfo"), uint32_t(STATUS_BUFFER_TOO_SMALL));
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_DRIVERCAPS, &caps, sizeof caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.MaxPointerWidth, 256u);
  EXPECT_TRUE(caps.PointerCaps.Monochrome && caps.PointerCaps.Color && !caps.PointerCaps.MaskedColor);
  EXPECT_EQ(caps.WDDMVersion, UINT(DXGKDDI_WDDMv1_2));
  m.removeAndCheckClean();
}

// Each case spoils one property of an otherwise good device, so a refusal can be pinned to it. The
// same status must come back from boot, in VdStart and in the marker that names the failed check.
// For a bad version or magic, the value that was read is recorded as well.
TEST(KeltoVdStart, AWrongDeviceIsRefusedWithItsMarkers) {
  struct Case {
    const char* what;
    std::map<int, uint32_t> tamper;
    bool oneBar;
    const char* marker;
  };
  // Ring positions are found by masking with the entry count less one, which needs a power of two:
  // with 3 entries the mask is 2 and reaches only slots 0 and 2. One entry is a power of two but
  // is refused too. The offset and size cases lie close to 0x8000000: the ring offset is 16 bytes
  // below it, the cursor offset 64 KiB below it and the frame area one byte above it.
  const Case cases[] = {
      {"version 2", {{Reg::version, 0x00020000}}, false, "VdMap_BadMagic"},
      {"wrong magic", {{Reg::magic, 0x12345678}}, false, "VdMap_BadMagic"},
      {"ring of 3", {{Reg::ringEntries, 3}}, false, "VdMap_BadGeometry"},
      {"ring of 1", {{Reg::ringEntries, 1}}, false, "VdMap_BadGeometry"},
      {"ring past the end", {{Reg::ringOffset, 0x7FFFFF0}}, false, "VdMap_BadGeometry"},
      {"cursor past the end", {{Reg::cursorOffset, 0x7FF0000}}, false, "VdMap_BadGeometry"},
      {"frame area above vram", {{Reg::fbAreaSize, 0x8000001}}, false, "VdMap_BadGeometry"},
      {"one memory resource", {}, true, "VdMap_BarNotFound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(1920, 1080, c.tamper, c.oneBar);
    EXPECT_EQ(uint32_t(m.boot()), kConfigError);
    EXPECT_EQ(m.marker("VdStart"), kConfigError);
    EXPECT_EQ(m.marker(c.marker), kConfigError);
    if (c.tamper.count(Reg::version)) {
      EXPECT_EQ(m.marker("VdMap_Version"), 0x00020000u);
    }
    if (c.tamper.count(Reg::magic)) {
      EXPECT_EQ(m.marker("VdMap_Magic"), 0x12345678u);
    }
    // Checked before the removal, so the failed start itself must have undone its mappings rather
    // than leaving them for removeDevice.
    EXPECT_EQ(m.kernel.liveRegisterMappings(), 0u) << "windows released";
    EXPECT_EQ(m.display->liveRamMappings(), 0);
    m.removeAndCheckClean();
  }
  // The upper 16 bits decide: 0x0001FFFF has 1 there and is accepted with the highest possible
  // lower half, while 0x00020000 in the table above has 2 and is refused.
  Machine accepted(1920, 1080, {{Reg::version, 0x0001FFFF}});
  EXPECT_EQ(accepted.boot(), STATUS_SUCCESS) << "a later minor version is accepted";
  ASSERT_EQ(accepted.display->setDisplayMode(1920, 1080), STATUS_SUCCESS);
  // Removed without a stop first: the windows still go, and the head is switched off.
  EXPECT_EQ(accepted.display->removeDevice(), STATUS_SUCCESS);
  EXPECT_EQ(accepted.kernel.liveRegisterMappings(), 0u);
  EXPECT_EQ(accepted.display->liveRamMappings(), 0);
  EXPECT_EQ(accepted.kernel.liveAllocations(), 0u);
  EXPECT_FALSE(accepted.device->activeMode());
}

// Asks the driver for a fresh mode set on each call and returns the sizes in the order they were
// reported. A set that is not empty must begin with the preferred mode.
std::vector<Size> monitorModes(DisplayKernel& d) {
  MonitorModeSet set;
  EXPECT_EQ(d.recommendMonitorModes(set), STATUS_SUCCESS);
  std::vector<Size> out;
  for (auto& m : set.modes()) out.push_back({m.VideoSignalInfo.ActiveSize.cx, m.VideoSignalInfo.ActiveSize.cy});
  if (!set.modes().empty()) {
    EXPECT_EQ(set.modes()[0].Preference, D3DKMDT_MP_PREFERRED);
  }
  return out;
}

TEST(KeltoVdModes, PreferredSizeLeadsAndAMonitorChangeIsOneReplug) {
  Machine m(1920, 1080);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_EQ(m.marker("VdMap_CmdBefore").has_value(), true);
  kvd::Adapter& a = m.adapter();
  // One preferred entry plus 20 from the table. 1920 x 1080 is not listed twice, so index 1 is
  // already the table's first size, 1024 x 768, and index 20 its last.
  ASSERT_EQ(a.modeCount, 21u) << "the preferred size, then the table without its own 1920 x 1080";
  EXPECT_EQ(Size(a.modes[0].width, a.modes[0].height), Size(1920, 1080));
  EXPECT_EQ(Size(a.modes[1].width, a.modes[1].height), Size(1024, 768));
  EXPECT_EQ(Size(a.modes[20].width, a.modes[20].height), Size(5120, 2880));
  auto modes = monitorModes(*m.display);
  EXPECT_EQ(modes.size(), 21u);
  std::vector<uint8_t> edid;
  ASSERT_EQ(m.display->queryDeviceDescriptor(0, 0, edid), STATUS_SUCCESS);
  ASSERT_EQ(edid.size(), 128u);
  EXPECT_EQ(edid[1], 0xFF);
  // The descriptor is a single block of 128 bytes, so offset 128 is the first one past it and must
  // give an error instead of data.
  EXPECT_EQ(m.display->queryDeviceDescriptor(0, 128, edid), NTSTATUS(0xC01D0008));

  ASSERT_TRUE(m.device->setPreferredSize(2560, 1440));
  // The change is reported some time after setPreferredSize returns, so the test polls for up to
  // 1000 x 5 ms, about five seconds, and goes on as soon as two statuses are there. The size
  // assertion below guards the indexing that follows it.
  for (int i = 0; i < 1000 && m.display->childStatuses().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto statuses = m.display->childStatuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_FALSE(statuses[0].HotPlug.Connected);
  EXPECT_TRUE(statuses[1].HotPlug.Connected);
  EXPECT_EQ(monitorModes(*m.display).front(), Size(2560, 1440)) << "rebuilt when Windows asks again";
  // Counted again after the modes were requested, because rebuilding the list must not cause
  // another replug.
  EXPECT_EQ(m.display->childStatuses().size(), 2u) << "one unplug and one replug";
  m.removeAndCheckClean();
}

// Windows gets the EDID only when the device gave a whole block with its header and a matching
// checksum; the monitor's modes are reported either way.
TEST(KeltoVdModes, AnEdidThatIsNotWholeIsNotHandedToWindows) {
  // The untouched bytes come from a machine without tampering, so the checksum case can be derived
  // from what the device really reports.
  std::vector<uint8_t> real;
  {
    Machine clean;
    ASSERT_EQ(clean.boot(), STATUS_SUCCESS);
    ASSERT_EQ(clean.display->queryDeviceDescriptor(0, 0, real), STATUS_SUCCESS);
    clean.removeAndCheckClean();
  }
  ASSERT_EQ(real.size(), 128u);
  uint32_t last;
  // Loads bytes 124 to 127 as the little-endian word the driver reads at 0x47C, which is 0x400 +
  // 124. The checksum is byte 127, the top byte of that word, so adding 1 << 24 changes it alone;
  // a checksum of 0xFF wraps to 0 and is still wrong.
  std::memcpy(&last, real.data() + 124, 4);
  struct Case {
    const char* name;
    std::map<int, uint32_t> tamper;
  };
  const Case cases[] = {
      {"checksum off by one", {{0x47C, last + (1u << 24)}}},
      {"header broken", {{0x400, 0}}},
      {"shorter than a block", {{0x08C, 127}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(1920, 1080, c.tamper);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    std::vector<uint8_t> edid;
    EXPECT_EQ(m.display->queryDeviceDescriptor(0, 0, edid), NTSTATUS(0xC01E0401));
    // The start succeeds and the full list of 21 modes is offered although the descriptor was
    // refused: a bad EDID costs only the EDID.
    EXPECT_EQ(monitorModes(*m.display).size(), 21u);
    m.removeAndCheckClean();
  }
}

// The interrupt is the driver's only for the causes it unmasked (configuration and error): a
// vertical-blank bit alone is not claimed; a configuration bit is, and ends in one replug.
TEST(KeltoVdModes, OnlyUnmaskedInterruptCausesAreClaimed) {
  struct Case {
    uint32_t status;
    bool claimed;
  };
  // Status 2 is the vertical-blank bit alone, 0 is no cause, and 3 adds the configuration bit. The
  // register is replaced, so it goes on reading the same value even after the driver writes to it.
  for (Case c : {Case{2, false}, Case{0, false}, Case{3, true}}) {
    SCOPED_TRACE(c.status);
    Machine m(1920, 1080, {{Reg::irqStatus, c.status}});
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    // Drops what was recorded during boot, so the two statuses awaited below can only come from
    // the interrupt.
    m.display->clearRecords();
    // The routine is called directly with the driver's context instead of through the device,
    // which makes its return value, claimed or not, visible to the test.
    EXPECT_EQ(kvd::InterruptRoutine(&m.adapter(), 0) != FALSE, c.claimed);
    if (c.claimed) {
      for (int i = 0; i < 1000 && m.display->childStatuses().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(m.display->childStatuses().size(), 2u);
    } else {
      // An interrupt that is not claimed must not leave configuration work queued either.
      EXPECT_EQ(m.adapter().configPending, 0);
    }
    m.removeAndCheckClean();
  }
}

TEST(KeltoVdModes, PreferredSizesThatDoNotFitFallBack) {
  struct Case {
    int w, h;
    Size first;
  };
  // 300 x 200 and 7000 x 5000 are not offered, and the list then leads with the table's first
  // size, 1024 x 768. 5120 x 2880, the last size in the table, is still accepted as the preferred
  // one.
  for (const Case& c : {Case{300, 200, {1024, 768}}, Case{7000, 5000, {1024, 768}}, Case{5120, 2880, {5120, 2880}}}) {
    Machine m(c.w, c.h);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    EXPECT_EQ(Size(m.adapter().modes[0].width, m.adapter().modes[0].height), c.first) << c.w << "x" << c.h;
    m.removeAndCheckClean();
  }
}

// A source image: a pattern that differs per pixel and per frame.
std::vector<uint32_t> image(UINT w, UINT h, uint32_t seed) {
  std::vector<uint32_t> px(size_t(w) * h);
  for (UINT y = 0; y < h; ++y)
    for (UINT x = 0; x < w; ++x) px[size_t(y) * w + x] = 0xFF000000u | ((x * 7 + seed) & 0xFF) << 16 | ((y * 3) & 0xFF) << 8 | (seed & 0xFF);
  return px;
}

// Compares the presenter's latest frame with the expected pixels in the order blue, green, red;
// the fourth byte is not checked. Rows are found through bytesPerRow, since a surface row may be
// longer than its pixels. An ASSERT here leaves only this helper, so the calling test carries on
// after a mismatch.
void expectSurface(Machine& m, const std::vector<uint32_t>& px, UINT w, UINT h) {
  auto shot = m.presenter->snapshot();
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, int(w));
  ASSERT_EQ(shot->height, int(h));
  for (UINT y = 0; y < h; ++y)
    for (UINT x = 0; x < w; ++x) {
      const uint8_t* p = &shot->bytes[size_t(y) * shot->bytesPerRow + size_t(x) * 4];
      uint32_t want = px[size_t(y) * w + x];
      ASSERT_EQ(p[0], want & 0xFF) << x << "," << y;
      ASSERT_EQ(p[1], (want >> 8) & 0xFF) << x << "," << y;
      ASSERT_EQ(p[2], (want >> 16) & 0xFF) << x << "," << y;
    }
}

TEST(KeltoVdPresent, DirtyRectanglesBecomeSurfacePixelsByteForByte) {
  constexpr UINT W = 640, H = 480;
  Machine m(W, H);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(W, H), STATUS_SUCCESS);
  EXPECT_TRUE(m.kernel.assertions().empty()) << m.kernel.assertions().front();
  auto mode = m.device->activeMode();
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->stride, int(W * 4));
  EXPECT_EQ(mode->format, davoz::VDisplayPCI::formatXR24);

  // The first present after a commit is the whole image, whatever its list says.
  auto first = image(W, H, 1);
  DXGKARG_PRESENT_DISPLAYONLY p{};
  p.pSource = first.data();
  p.BytesPerPixel = 4;
  p.Pitch = W * 4;
  RECT tiny{0, 0, 1, 1};
  p.NumDirtyRects = 1;
  p.pDirtyRect = &tiny;
  ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);
  expectSurface(m, first, W, H);

  // Then only the listed rectangles change, including a move and a rectangle partly off screen.
  auto second = image(W, H, 77);
  std::vector<uint32_t> expected = first;
  // On the 640 x 480 screen the second rectangle is cut to columns 600 to 639 and rows 400 to 479,
  // and the third loses its five columns left of the edge.
  RECT dirty[] = {{10, 20, 110, 70}, {600, 400, 700, 520}, {-5, 470, 30, 480}};
  D3DKMT_MOVE_RECT move{{0, 0}, {200, 200, 260, 230}};
  // Models what the driver should do: clip to the screen, then copy from the new image. Right and
  // bottom are exclusive, as in RECT.
  auto paint = [&](RECT r) {
    r.left = std::max<LONG>(r.left, 0), r.top = std::max<LONG>(r.top, 0);
    r.right = std::min<LONG>(r.right, W), r.bottom = std::min<LONG>(r.bottom, H);
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) expected[size_t(y) * W + x] = second[size_t(y) * W + x];
  };
  for (auto& r : dirty) paint(r);
  // A move is treated as one more dirty rectangle. Its destination is filled from the new source
  // image, and the pixels at the move's source point play no part.
  paint(move.DestRect);
  p.pSource = second.data();
  p.NumDirtyRects = 3;
  p.pDirtyRect = dirty;
  p.NumMoves = 1;
  p.pMoves = &move;
  uint32_t before = m.adapter().published;
  ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);
  // Three dirty rectangles and one move make four entries. published is an unsigned running count,
  // so the difference holds even if it wraps.
  EXPECT_EQ(m.adapter().published - before, 4u) << "one entry per rectangle, one doorbell";
  expectSurface(m, expected, W, H);

  // Hidden: nothing is copied or posted; shown again: the next present is a whole frame.
  ASSERT_EQ(m.display->setSourceVisibility(0, false), STATUS_SUCCESS);
  before = m.adapter().published;
  ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().published, before);
  ASSERT_EQ(m.display->setSourceVisibility(0, true), STATUS_SUCCESS);
  ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);
  // p still lists only the four rectangles, yet the surface must equal all of the second image,
  // pixels outside them included.
  expectSurface(m, second, W, H);

  p.BytesPerPixel = 3;
  EXPECT_EQ(m.display->presentDisplayOnly(p), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(m.marker("VdFail_PresentDisplayOnly"), uint32_t(STATUS_INVALID_PARAMETER));
  m.removeAndCheckClean();
}

// The system's own screens: the enable reports the current mode, a write lands in the frame
// buffer (the part on screen only) and goes out as one rectangle.
TEST(KeltoVdPresent, TheSystemDisplayWritesTheVisiblePartAndPostsIt) {
  constexpr UINT W = 640, H = 480;
  Machine m(W, H);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(W, H), STATUS_SUCCESS);
  UINT w = 0, h = 0;
  D3DDDIFORMAT format = D3DDDIFMT_UNKNOWN;
  EXPECT_EQ(m.display->systemDisplayEnable(0, &w, &h, &format), STATUS_SUCCESS);
  EXPECT_EQ(Size(w, h), Size(W, H));
  EXPECT_EQ(format, D3DDDIFMT_A8R8G8B8);
  // A 20 x 20 image at (630, 470): only its 10 x 10 top-left corner is on screen.
  auto px = image(20, 20, 9);
  const uint32_t before = m.adapter().published;
  // The arguments after the pixels are width, height, bytes per row and the position. Columns 630
  // to 649 and rows 470 to 489 are asked for, of which 630 to 639 and 470 to 479 exist.
  m.display->systemDisplayWrite(px.data(), 20, 20, 20 * 4, 630, 470);
  EXPECT_EQ(m.adapter().published - before, 1u) << "one rectangle, one doorbell";
  const uint8_t* fb = m.device->vram();
  for (UINT y = 0; y < 10; ++y)
    for (UINT x = 0; x < 10; ++x) {
      uint32_t got;
      std::memcpy(&got, fb + size_t(470 + y) * W * 4 + size_t(630 + x) * 4, 4);
      ASSERT_EQ(got, px[size_t(y) * 20 + x]) << x << "," << y;
    }
  // Nothing else changed: not the rows above, not the pixels left of it, not the start of the
  // next rows, where pixels past the right edge would land.
  auto zero = [&](UINT x0, UINT x1, UINT y0, UINT y1) {
    for (UINT y = y0; y < y1; ++y)
      for (UINT x = x0; x < x1; ++x) {
        uint32_t got;
        std::memcpy(&got, fb + size_t(y) * W * 4 + size_t(x) * 4, 4);
        if (got != 0) return false;
      }
    return true;
  };
  EXPECT_TRUE(zero(600, W, 440, 470)) << "above";
  EXPECT_TRUE(zero(600, 630, 470, H)) << "left of it";
  // A row copied without clipping would put columns 640 to 649 at columns 0 to 9 of the row below,
  // which lies inside this range.
  EXPECT_TRUE(zero(0, 30, 470, H)) << "wrapped past the right edge";
  m.removeAndCheckClean();
}

TEST(KeltoVdPresent, AFullRingEndsTheBatchWithOneWholeFrameEntry) {
  constexpr UINT W = 1024, H = 768;
  Machine m(W, H);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(W, H), STATUS_SUCCESS);
  auto px = image(W, H, 5);
  DXGKARG_PRESENT_DISPLAYONLY p{};
  p.pSource = px.data();
  p.BytesPerPixel = 4;
  p.Pitch = W * 4;
  ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);  // the whole frame after commit
  kvd::Adapter& a = m.adapter();
  // 255 rectangles still get an entry each. With 300 the batch stops at 256 entries, and the last
  // of them is flagged as a whole frame, which covers the rectangles that got no entry of their
  // own.
  for (ULONG n : {255u, 300u}) {
    std::vector<RECT> rects(n);
    // Squares of 8 x 8 on a 16-pixel grid, 64 to a row, so none touch or overlap. Number 299 is in
    // column 43 of row 4, at (688, 64), still well inside the screen.
    for (ULONG i = 0; i < n; ++i) rects[i] = {LONG(i % 64) * 16, LONG(i / 64) * 16, LONG(i % 64) * 16 + 8, LONG(i / 64) * 16 + 8};
    p.NumDirtyRects = n;
    p.pDirtyRect = rects.data();
    uint32_t before = a.published;
    ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);
    EXPECT_EQ(a.published - before, n == 255 ? 255u : 256u);
    auto* ring = reinterpret_cast<const kvd::DirtyRect*>(a.vram + a.ringOffset);
    // published counts entries and never stands for a slot, so the newest entry is found by
    // masking published - 1. In a ring of 256, a count of 256 gives slot 255 and a count of 257
    // gives slot 0.
    const kvd::DirtyRect& last = ring[(a.published - 1) & (a.ringEntries - 1)];
    EXPECT_EQ(last.flags, n == 255 ? 0u : kvd::kWholeFrame);
  }
  // No rectangles: presentBegin only, no doorbell.
  uint32_t before = a.published;
  p.NumDirtyRects = 0;
  ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);
  EXPECT_EQ(a.published, before);
  m.removeAndCheckClean();
}

TEST(KeltoVdVidPn, CommitRulesAndTheHeadProgram) {
  Machine m(1920, 1080);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_FALSE(m.device->activeMode()) << "scan-out stays off until a commit";
  // Commits one path with one pinned 1920 x 1080 source mode. Only the rotation and the pixel
  // format vary and the rest is acceptable, so a refusal can come only from the argument that was
  // changed.
  auto commit = [&](D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation, D3DDDIFORMAT format) {
    guestharness::VidPn v;
    auto& path = v.addPath(0, 0);
    path.ContentTransformation.Scaling = D3DKMDT_VPPS_IDENTITY;
    path.ContentTransformation.Rotation = rotation;
    path.GammaRamp.Type = D3DDDI_GAMMARAMP_DEFAULT;
    D3DKMDT_VIDPN_SOURCE_MODE mode{};
    mode.Type = D3DKMDT_RMT_GRAPHICS;
    mode.Format.Graphics.PrimSurfSize = mode.Format.Graphics.VisibleRegionSize = {1920, 1080};
    mode.Format.Graphics.PixelFormat = format;
    mode.Format.Graphics.ColorBasis = D3DKMDT_CB_SCRGB;
    mode.Format.Graphics.PixelValueAccessMode = D3DKMDT_PVAM_DIRECT;
    v.putPinnedSourceMode(0, mode);
    return m.display->commitVidPn(v, 0);
  };
  // The refusals come before any successful commit, so an active mode at this point would mean
  // that a rejected commit had already programmed the head.
  EXPECT_EQ(commit(D3DKMDT_VPPR_ROTATE90, D3DDDIFMT_A8R8G8B8), STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED);
  EXPECT_FALSE(m.device->activeMode()) << "the head is not touched";
  EXPECT_EQ(commit(D3DKMDT_VPPR_IDENTITY, D3DDDIFMT_X8R8G8B8), STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE);
  ASSERT_EQ(commit(D3DKMDT_VPPR_IDENTITY, D3DDDIFMT_A8R8G8B8), STATUS_SUCCESS);
  auto mode = m.device->activeMode();
  ASSERT_TRUE(mode);
  // The stride is 1920 * 4 = 7680 bytes. Windows must ask for A8R8G8B8, while the device is
  // programmed with its XR24 format.
  EXPECT_EQ(*mode, (davoz::VDisplayPCI::Mode{1920, 1080, 7680, davoz::VDisplayPCI::formatXR24, 0}));
  EXPECT_TRUE(m.kernel.assertions().empty()) << m.kernel.assertions().front();

  // Starts as true so that the false below proves the driver wrote its answer. One source feeding
  // two targets is not an error: the call succeeds and says no through this flag.
  bool supported = true;
  guestharness::VidPn clone;
  clone.addPath(0, 0);
  clone.addPath(0, 1);
  EXPECT_EQ(m.display->isSupportedVidPn(&clone, &supported), STATUS_SUCCESS);
  EXPECT_FALSE(supported);
  guestharness::VidPn pivot;
  pivot.addPath(0, 0);
  // With the source as the pivot, its mode set belongs to the caller and has to stay empty, while
  // the target set is filled with all 21 modes.
  EXPECT_EQ(m.display->enumCofuncModality(pivot, D3DKMDT_EPT_VIDPNSOURCE, 0, 0), STATUS_SUCCESS);
  EXPECT_TRUE(pivot.sourceModes(0).empty());
  EXPECT_EQ(pivot.targetModes(0).size(), 21u);
  EXPECT_EQ(pivot.targetModes(0)[0].Preference, D3DKMDT_MP_PREFERRED);
  EXPECT_FALSE(pivot.paths()[0].ContentTransformation.RotationSupport.Rotate90);

  UINT w = 0, h = 0;
  D3DDDIFORMAT f{};
  ASSERT_EQ(m.display->systemDisplayEnable(0, &w, &h, &f), STATUS_SUCCESS);
  EXPECT_EQ(Size(w, h), Size(1920, 1080));
  // System display writes: one hanging off the corner draws its visible part and posts it;
  // positions at the ends of the integer range draw nothing.
  std::vector<uint32_t> img(32 * 16);
  // Each pixel holds its own index, so a single comparison shows exactly which source pixel landed
  // where.
  for (size_t i = 0; i < img.size(); ++i) img[i] = 0xFF000000u | uint32_t(i);
  uint32_t before = m.adapter().published;
  m.display->systemDisplayWrite(img.data(), 32, 16, 32 * 4, 1900, 1070);
  EXPECT_EQ(m.adapter().published - before, 1u);
  const auto* fb = reinterpret_cast<const uint32_t*>(m.adapter().vram);
  // From (1900, 1070) there is room for 20 columns and 10 rows, so the bottom right screen pixel
  // (1919, 1079) must hold source column 19 of row 9.
  EXPECT_EQ(fb[1079 * 1920 + 1919], img[9 * 32 + 19]);
  m.display->systemDisplayWrite(img.data(), 32, 16, 32 * 4, INT32_MIN, INT32_MIN);
  // Clipping must not add position and width in 32 bits: 0x7FFFFFFF + 0xFFFFFFFF would wrap to
  // 0x7FFFFFFE. The width also claims far more than the 32 pixels img has in a row, so drawing any
  // of it would read outside the buffer.
  m.display->systemDisplayWrite(img.data(), 0xFFFFFFFFu, 16, 32 * 4, INT32_MAX, 0);
  EXPECT_EQ(m.adapter().published - before, 1u);
  m.removeAndCheckClean();
}

TEST(KeltoVdPointer, MonochromeAndColourShapesReachTheDevice) {
  Machine m(1024, 768);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  // 32 x 32 monochrome: an AND mask of 32 rows, then an XOR mask of 32 rows, 4 bytes a row.
  std::vector<uint8_t> mono(4 * 64, 0);
  for (int y = 0; y < 32; ++y) {
    mono[y * 4] = 0xF0;           // AND 1: transparent or (with XOR 1) black
    mono[(32 + y) * 4] = 0x30;    // XOR: x = 2, 3 with AND set: black
    mono[(32 + y) * 4 + 1] = 0xFF;  // XOR with AND clear: white
  }
  DXGKARG_SETPOINTERSHAPE s{};
  s.Flags.Monochrome = 1;
  s.Width = 32;
  s.Height = 32;
  s.Pitch = 4;
  s.pPixels = mono.data();
  s.XHot = 3;
  s.YHot = 4;
  ASSERT_EQ(m.display->setPointerShape(s), STATUS_SUCCESS);
  ASSERT_FALSE(m.cursors.empty());
  auto c = m.cursors.back();
  ASSERT_TRUE(c.pixels);
  // Reads one pixel of the shape the device received as 0xAARRGGBB; the rows there are 32 pixels
  // long, the width of the shape.
  auto pixel = [&](int x, int y) {
    const uint8_t* p = &(*c.pixels)[(size_t(y) * 32 + x) * 4];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  // The highest bit of a mask byte is the leftmost pixel. AND 0xF0 covers x = 0 to 3 and XOR 0x30
  // covers x = 2 and 3, so x = 0 is transparent and x = 2 is black. At x = 8 AND is clear and XOR
  // is set, giving white; at x = 20 both are clear, giving opaque black.
  EXPECT_EQ(pixel(0, 0), 0u);
  EXPECT_EQ(pixel(2, 5), 0xFF000000u);
  EXPECT_EQ(pixel(8, 5), 0xFFFFFFFFu);
  EXPECT_EQ(pixel(20, 5), 0xFF000000u);
  EXPECT_EQ(c.hotX, 3);

  // One more than the MaxPointerWidth of 256 the driver reports. The width is put back before the
  // next check, so that call fails for the hot spot alone: 32 lies outside a shape whose columns
  // run from 0 to 31.
  s.Width = 257;
  EXPECT_EQ(m.display->setPointerShape(s), STATUS_INVALID_PARAMETER);
  s.Width = 32;
  s.XHot = 32;
  EXPECT_EQ(m.display->setPointerShape(s), STATUS_INVALID_PARAMETER);

  DXGKARG_SETPOINTERPOSITION pos{};
  pos.X = 100;
  pos.Y = 50;
  pos.Flags.Visible = 1;
  ASSERT_EQ(m.display->setPointerPosition(pos), STATUS_SUCCESS);
  c = m.cursors.back();
  EXPECT_TRUE(c.visible);
  // The hot spot is still 3 and 4 from the accepted shape. Had the refused one with XHot 32 been
  // stored, x would be 132.
  EXPECT_EQ(c.x, 103) << "the position plus the hot spot";
  EXPECT_EQ(c.y, 54);
  m.removeAndCheckClean();
}

}  // namespace
