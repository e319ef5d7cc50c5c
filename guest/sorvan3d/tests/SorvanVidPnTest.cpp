// Modes, VidPN negotiation and commit, the frame buffer, flips, vertical sync and the system
// display, driven by the harness's display kernel on our virtio GPU.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;
using guestharness::MonitorModeSet;
using guestharness::VidPn;
using Size = std::pair<UINT, UINT>;

// Keeps list order and repeated sizes, so callers can rely on the custom entry coming last and can
// find duplicates by comparing with a set.
std::vector<Size> modeList(const SorvanVidPN& v) {
  std::vector<Size> out;
  for (ULONG i = 0; i < v.ModeCount(); ++i) out.push_back({v.Mode(i).VisScreenWidth, v.Mode(i).VisScreenHeight});
  return out;
}

// Counts over all interrupts recorded so far, not since the last call, so the tests compare
// running totals. The comparison adds 1 for a vertical sync and 0 for other types.
size_t vsyncs(DisplayKernel& d) {
  size_t n = 0;
  for (auto& i : d.interrupts()) n += i.InterruptType == DXGK_INTERRUPT_CRTC_VSYNC;
  return n;
}

// Addresses come out in the order the interrupts were recorded, so when a test moves the clock
// only through tick, element i belongs to its tick i, counted from 0.
std::vector<LONGLONG> vsyncAddresses(DisplayKernel& d) {
  std::vector<LONGLONG> out;
  for (auto& i : d.interrupts())
    if (i.InterruptType == DXGK_INTERRUPT_CRTC_VSYNC) out.push_back(i.CrtcVsync.PhysicalAddress.QuadPart);
  return out;
}

// One vertical-sync tick: the clock moves one period, the DPC asks the device for an
// interrupt, and the interrupt routine reports the vertical sync.
void tick(Machine& m) {
  // The count must be read before the clock moves. An interrupt delivered before a later reading
  // would already be included, and the wait for one more would then miss it.
  size_t before = m.display->interrupts().size();
  m.kernel.timers().advance(m.adapter().VidPN().VSyncPeriod());
  // A fatal failure here returns from tick only; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(m.display->waitForInterrupts(before + 1));
}

TEST(SorvanVidPn, StartOffersTheEdidTableAndTheHostSizeAsCustomMode) {
  struct Case {
    Shape shape;
    Size custom;
  };
  // The middle shape shows the lower bound: a host size of 600 x 400 is raised in both directions
  // to 640 x 480, while the other two sizes are taken as they are.
  for (const Case& c : {Case{{2560, 1440}, {2560, 1440}}, Case{{600, 400}, {640, 480}}, Case{{1024, 768}, {1024, 768}}}) {
    SCOPED_TRACE(std::to_string(c.shape.width) + "x" + std::to_string(c.shape.height));
    Machine m(kLoopback, false, c.shape);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    EXPECT_EQ(m.display->sources(), 1u);
    EXPECT_EQ(m.display->children(), 1u);
    SorvanVidPN& v = m.adapter().VidPN();
    SorvanEdid& e = m.adapter().Edid();
    // Fatal, because the loop below indexes the mode list with the table's count, and the later
    // checks rely on the custom entry being the one after it.
    ASSERT_EQ(v.ModeCount(), e.ModeCount() + 1) << "the table, then the custom entry";
    for (ULONG i = 0; i < e.ModeCount(); ++i) {
      EXPECT_EQ(v.Mode(i).VisScreenWidth, e.Mode(i).width);
      // Four bytes per pixel and no row padding: a mode 1024 wide has a stride of 4096.
      EXPECT_EQ(v.Mode(i).ScreenStride, e.Mode(i).width * 4u);
      EXPECT_EQ(v.Mode(i).ModeIndex, i);
    }
    EXPECT_EQ(modeList(v).back(), c.custom);
    EXPECT_EQ(v.CurrentModeIndex(), v.CustomModeIndex());

    // The monitor's preferred mode is the custom entry; every list size follows once.
    MonitorModeSet monitor;
    ASSERT_EQ(m.display->recommendMonitorModes(monitor), STATUS_SUCCESS);
    auto modes = monitor.modes();
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes[0].Preference, D3DKMDT_MP_PREFERRED);
    EXPECT_EQ(Size(modes[0].VideoSignalInfo.ActiveSize.cx, modes[0].VideoSignalInfo.ActiveSize.cy), c.custom);
    auto list = modeList(v);
    // The set folds repeated sizes. If the custom size equals one in the table, the mode list
    // holds that size twice but the monitor set must hold it once, one entry fewer than the list.
    std::set<Size> distinct(list.begin(), list.end());
    EXPECT_EQ(modes.size(), distinct.size()) << "a size already in the set is not added twice";
    // The preferred custom entry sits at index 0, so index 1 is the first entry added after it.
    // Its expected rate is 60 x 2475000 = 148500000 pixels per second.
    EXPECT_EQ(modes[1].VideoSignalInfo.PixelRate, 60u * 2475000u);

    EXPECT_EQ(m.kernel.timers().armedTimers(), 1) << "the vertical-sync timer runs from start";
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
}

TEST(SorvanVidPn, RenderOnlyAdapterReportsNoViewsAndNoTimer) {
  // The third Shape field makes the adapter render only. The 1024 x 768 size is still given, to
  // show that it produces neither a mode nor a timer.
  Machine m(kLoopback, false, Shape{1024, 768, true});
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_EQ(m.display->sources(), 0u);
  EXPECT_EQ(m.display->children(), 0u);
  EXPECT_EQ(m.adapter().VidPN().ModeCount(), 0u);
  EXPECT_EQ(m.kernel.timers().armedTimers(), 0);
  m.removeAndCheckClean();
}

TEST(SorvanVidPn, NegotiatedModeIsCommittedIntoAFrameBufferTheHostShows) {
  Machine m(kLoopback, false, Shape{800, 600});
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanVidPN& v = m.adapter().VidPN();
  // The refused size is tried first, so the commit that follows also shows that a refusal does not
  // block a later valid mode.
  EXPECT_EQ(m.display->setDisplayMode(1366, 768), STATUS_GRAPHICS_MODE_NOT_IN_MODESET) << "not offered";
  ASSERT_EQ(m.display->setDisplayMode(800, 600), STATUS_SUCCESS);
  ASSERT_TRUE(v.FrameBuffer());
  // The frame buffer is the start of the frame-buffer segment, in whole pages.
  const SorvanMemSegment& segment = m.adapter().FrameBufferSegment();
  // Worked through: 800 x 600 x 4 = 1920000 bytes, which is 468.75 pages, so the size is rounded
  // up to 469 pages, or 1921024 bytes.
  EXPECT_EQ(v.FrameBuffer()->Size, (800u * 600u * 4u + 4095) / 4096 * 4096);
  EXPECT_EQ(v.FrameBuffer()->Segment, &segment);
  EXPECT_EQ(v.State().FrameBuffer, segment.VirtualAddress());
  EXPECT_TRUE(v.State().Flags & SORVAN_SOURCE_FRAMEBUFFER_ACTIVE);
  EXPECT_EQ(v.State().DispInfo.Width, 800u);
  EXPECT_EQ(v.State().DispInfo.PhysicAddress.QuadPart, MmGetPhysicalAddress(segment.VirtualAddress()).QuadPart);
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(m.kernel.assertions().empty()) << m.kernel.assertions().front();

  // A boot-screen image goes into the frame buffer memory; nothing is sent to the host.
  UINT w = 0, h = 0;
  D3DDDIFORMAT format{};
  ASSERT_EQ(m.display->systemDisplayEnable(0, &w, &h, &format), STATUS_SUCCESS);
  EXPECT_EQ(Size(w, h), Size(800, 600));
  EXPECT_EQ(format, D3DDDIFMT_X8R8G8B8);
  std::vector<uint32_t> image(32 * 16);
  // The multiplier is odd, so the low 24 bits differ for each of the 512 pixels and a pixel copied
  // from the wrong place shows up. Products that run past 24 bits only touch the top byte, which
  // the OR holds at 0xFF.
  for (size_t i = 0; i < image.size(); ++i) image[i] = 0xFF000000u | static_cast<uint32_t>(i * 0x010203u);
  m.display->systemDisplayWrite(image.data(), 32, 16, 32 * 4, 100, 50);
  // A write hanging off the bottom right corner draws only what is on screen.
  m.display->systemDisplayWrite(image.data(), 32, 16, 32 * 4, 790, 590);
  const auto* fb = static_cast<const uint8_t*>(v.State().FrameBuffer);
  const ULONG pitch = v.State().DispInfo.Pitch;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      uint32_t px;
      // Rows are stepped by the reported pitch, not by width x 4, so the check holds even if the
      // rows are padded.
      std::memcpy(&px, fb + (50 + y) * pitch + (100 + x) * 4, 4);
      // The format is X8R8G8B8, whose top byte carries no colour, so only the low 24 bits are
      // compared.
      ASSERT_EQ(px & 0xFFFFFF, image[y * 32 + x] & 0xFFFFFF);
    }
  uint32_t corner;
  std::memcpy(&corner, fb + 599 * pitch + 799 * 4, 4);
  // The second write starts at (790, 590), so only its top left 10 x 10 pixels fit on the 800 x
  // 600 screen. The last visible pixel (799, 599) is therefore column 9, row 9 of the image.
  EXPECT_EQ(corner & 0xFFFFFF, image[9 * 32 + 9] & 0xFFFFFF) << "clipped write kept its on-screen part";
  uint32_t other;
  std::memcpy(&other, fb + 10 * pitch + 10 * 4, 4);
  // Compared without the mask: pixels outside the written areas must be zero in all four bytes.
  // Position (10, 10) lies outside both writes.
  EXPECT_EQ(other, 0u) << "the rest of the frame is black";

  // A flip without an allocation blanks the scan-out at the next tick and reports its address.
  PHYSICAL_ADDRESS primary = v.State().DispInfo.PhysicAddress;
  // Setting the address only queues the flip; the interrupt that reports it comes with the tick
  // below.
  ASSERT_EQ(m.display->setSourceAddress(primary), STATUS_SUCCESS);
  tick(m);
  EXPECT_EQ(vsyncAddresses(*m.display).back(), primary.QuadPart);

  // Hiding the source blacks the screen out on the host at once.
  size_t framesBefore = m.frames.size();
  ASSERT_EQ(m.display->setSourceVisibility(0, false), STATUS_SUCCESS);
  ASSERT_TRUE(m.waitForFrames(framesBefore + 1));
  {
    // Frames arrive from another thread, so the lock is held for as long as the reference into the
    // list is used.
    std::lock_guard guard(m.frameLock);
    const Frame& f = m.frames.back();
    EXPECT_EQ(f.pixels[((50 * 800) + 100) * 4 + 1], 0);
  }
  EXPECT_TRUE(v.State().Flags & SORVAN_SOURCE_NOT_VISIBLE);
  ASSERT_EQ(m.display->setSourceVisibility(0, true), STATUS_SUCCESS);
  EXPECT_FALSE(v.State().Flags & SORVAN_SOURCE_NOT_VISIBLE);

  // Handing the display back returns the firmware's display description.
  DXGK_DISPLAY_INFORMATION back{};
  ASSERT_EQ(m.display->stopDeviceAndReleasePostDisplay(0, &back), STATUS_SUCCESS);
  // The description handed back is the one from start, not the committed mode, which is 800 wide
  // at this point.
  EXPECT_EQ(back.Width, 1024u) << "no firmware display: the 1024 x 768 default";
  EXPECT_EQ(v.FrameBuffer(), nullptr);
  m.removeAndCheckClean();
}

TEST(SorvanVidPn, CommitRulesOnPathsAndSourceModes) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  // Each case changes one property of a path and source mode that commit otherwise accepts. The
  // edit is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* what;
    void (*edit)(D3DKMDT_VIDPN_PRESENT_PATH&, D3DKMDT_VIDPN_SOURCE_MODE&);
    NTSTATUS status;
    bool frameBuffer;
  };
  const Case cases[] = {
      {"identity path", [](auto&, auto&) {}, STATUS_SUCCESS, true},
      {"rotation 180", [](auto& p, auto&) { p.ContentTransformation.Rotation = D3DKMDT_VPPR_ROTATE180; },
       STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED, false},
      {"rotation 90", [](auto& p, auto&) { p.ContentTransformation.Rotation = D3DKMDT_VPPR_ROTATE90; }, STATUS_SUCCESS,
       true},
      {"stretched", [](auto& p, auto&) { p.ContentTransformation.Scaling = D3DKMDT_VPPS_STRETCHED; },
       STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED, false},
      {"gamma ramp", [](auto& p, auto&) { p.GammaRamp.Type = D3DDDI_GAMMARAMP_RGB256x3x16; },
       STATUS_GRAPHICS_GAMMA_RAMP_NOT_SUPPORTED, false},
      {"target sRGB", [](auto& p, auto&) { p.VidPnTargetColorBasis = D3DKMDT_CB_SRGB; },
       STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE, false},
      {"X8R8G8B8 source", [](auto&, auto& s) { s.Format.Graphics.PixelFormat = D3DDDIFMT_X8R8G8B8; },
       STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE, false},
      {"palettized", [](auto&, auto& s) { s.Format.Graphics.PixelValueAccessMode = D3DKMDT_PVAM_PRESETPALETTE; },
       STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE, false},
      {"size not in list", [](auto&, auto& s) { s.Format.Graphics.PrimSurfSize = {1234, 567}; }, STATUS_SUCCESS, false},
  };
  SorvanVidPN& v = m.adapter().VidPN();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The power cycle drops the frame buffer of the previous case. Without it, a refused commit
    // following an accepted one could still find a frame buffer, and the last column would say
    // nothing about the case at hand.
    ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
    ASSERT_EQ(v.FrameBuffer(), nullptr);
    ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD0, PowerActionNone), STATUS_SUCCESS);
    VidPn vidPn;
    auto& path = vidPn.addPath(0, 0);
    path.ContentTransformation.Scaling = D3DKMDT_VPPS_IDENTITY;
    path.ContentTransformation.Rotation = D3DKMDT_VPPR_IDENTITY;
    path.GammaRamp.Type = D3DDDI_GAMMARAMP_DEFAULT;
    D3DKMDT_VIDPN_SOURCE_MODE mode{};
    mode.Type = D3DKMDT_RMT_GRAPHICS;
    // Both sizes start out equal, and the last case changes only PrimSurfSize. As it ends without
    // a frame buffer while the visible region is still 1024 x 768, the mode must be looked up by
    // the primary surface size.
    mode.Format.Graphics.PrimSurfSize = mode.Format.Graphics.VisibleRegionSize = {1024, 768};
    mode.Format.Graphics.Stride = 4096;
    mode.Format.Graphics.PixelFormat = D3DDDIFMT_A8R8G8B8;
    mode.Format.Graphics.ColorBasis = D3DKMDT_CB_SCRGB;
    mode.Format.Graphics.PixelValueAccessMode = D3DKMDT_PVAM_DIRECT;
    // The edit has to come after the defaults, which would overwrite it, and before the mode is
    // pinned, so that the commit sees it.
    c.edit(path, mode);
    vidPn.putPinnedSourceMode(0, mode);
    EXPECT_EQ(m.display->commitVidPn(vidPn, 0), c.status);
    EXPECT_EQ(v.FrameBuffer() != nullptr, c.frameBuffer);
  }
  // A powered-off path and a VidPN with nothing pinned change nothing.
  VidPn empty;
  // The path exists but no source mode is pinned on it. The first commit tests just that, the
  // second also passes the flag for a powered-off path.
  empty.addPath(0, 0);
  EXPECT_EQ(m.display->commitVidPn(empty, 0), STATUS_SUCCESS);
  EXPECT_EQ(m.display->commitVidPn(empty, 0, true), STATUS_SUCCESS);
  UINT caps = 0;
  EXPECT_EQ(m.display->queryVidPnHWCapability(&caps), STATUS_SUCCESS);
  EXPECT_EQ(caps, 9u);
  EXPECT_EQ(m.display->recommendFunctionalVidPn(), STATUS_GRAPHICS_NO_RECOMMENDED_FUNCTIONAL_VIDPN);
  EXPECT_TRUE(m.kernel.assertions().empty()) << m.kernel.assertions().front();
  m.removeAndCheckClean();
}

TEST(SorvanVidPn, EnumerationFillsUnpinnedSetsAndHonoursPivotsAndClonesAreRefused) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  const ULONG n = m.adapter().VidPN().ModeCount();

  // Starts as true so that the refusal of the clone must be written by the driver. The next call
  // then starts from false, so its true must be written as well.
  bool supported = true;
  VidPn clone;
  clone.addPath(0, 0);
  clone.addPath(0, 1);
  EXPECT_EQ(m.display->isSupportedVidPn(&clone, &supported), STATUS_SUCCESS);
  EXPECT_FALSE(supported);
  VidPn other;
  other.addPath(1, 0);
  EXPECT_EQ(m.display->isSupportedVidPn(&other, &supported), STATUS_SUCCESS);
  EXPECT_TRUE(supported) << "source 0 not in the topology";
  EXPECT_EQ(m.display->isSupportedVidPn(nullptr, &supported), STATUS_SUCCESS);
  EXPECT_TRUE(supported);

  VidPn pivot;
  pivot.addPath(0, 0);
  // With the source as pivot, its mode set is a fixed input to the enumeration and must not be
  // replaced; only the other side of the path may be filled.
  EXPECT_EQ(m.display->enumCofuncModality(pivot, D3DKMDT_EPT_VIDPNSOURCE, 0, 0), STATUS_SUCCESS);
  EXPECT_TRUE(pivot.sourceModes(0).empty()) << "the pivot source is left alone";
  EXPECT_FALSE(pivot.targetModes(0).empty()) << "the target set is still filled";

  VidPn free;
  free.addPath(0, 0);
  ASSERT_EQ(m.display->enumCofuncModality(free), STATUS_SUCCESS);
  auto sources = free.sourceModes(0);
  // Each listed size can give two source modes, one for each of the formats checked below, hence
  // at most 2 x n. It is an upper bound because a size may occur twice in the list.
  EXPECT_LE(sources.size(), 2 * n);
  EXPECT_EQ(sources[0].Format.Graphics.PixelFormat, D3DDDIFMT_A8R8G8B8);
  EXPECT_EQ(sources[1].Format.Graphics.PixelFormat, D3DDDIFMT_A8B8G8R8);
  auto path = free.paths()[0];
  EXPECT_TRUE(path.ContentTransformation.ScalingSupport.Identity);
  EXPECT_TRUE(path.ContentTransformation.ScalingSupport.Centered);
  // The support flags have to agree with what commit accepts: stretching is refused there and a
  // rotation of 90 degrees is accepted.
  EXPECT_FALSE(path.ContentTransformation.ScalingSupport.Stretched);
  EXPECT_TRUE(path.ContentTransformation.RotationSupport.Rotate90);

  // Every failure of the interface is returned with nothing left held.
  for (const char* fn : {"pfnAcquireFirstPathInfo", "pfnAcquireSourceModeSet", "pfnCreateNewSourceModeSet",
                         "pfnAddMode", "pfnAssignTargetModeSet", "pfnUpdatePathSupportInfo"}) {
    SCOPED_TRACE(fn);
    // A new VidPN for each function, so that neither an injected failure nor a half-filled set
    // carries over into the next round.
    VidPn broken;
    broken.addPath(0, 0);
    broken.failNext(fn, STATUS_NO_MEMORY);
    EXPECT_EQ(m.display->enumCofuncModality(broken), STATUS_NO_MEMORY);
  }
  // Here the interface query itself fails, before any set can be touched. It is done last because
  // the test does not reset this field.
  m.display->failQueryVidPnInterface = STATUS_INVALID_PARAMETER;
  EXPECT_EQ(m.display->enumCofuncModality(free), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(m.kernel.assertions().empty()) << m.kernel.assertions().front();
  m.removeAndCheckClean();
}

TEST(SorvanVidPn, FlipsQueueSixteenBetweenTicksAndEachTickReportsOne) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanVidPN& v = m.adapter().VidPN();
  // This tick becomes element 0 of the address list, which is why the flips below line up with the
  // indices from 1 on.
  tick(m);
  EXPECT_EQ(vsyncAddresses(*m.display), std::vector<LONGLONG>{0}) << "no flip yet: the current address, 0";
  // No tick runs inside the loop, so nothing drains the queue. The addresses are 1 MiB apart and
  // none is 0, so each flip can be told from the others and from the starting address.
  for (LONGLONG i = 1; i <= 17; ++i) {
    PHYSICAL_ADDRESS a;
    a.QuadPart = i << 20;
    ASSERT_EQ(m.display->setSourceAddress(a), STATUS_SUCCESS);
  }
  EXPECT_EQ(v.FlipEntries(), 16u);
  // The 17th flip finds the queue full. It still returns success and becomes the current address,
  // but gets no entry and so no tick of its own.
  EXPECT_EQ(v.FlipOverflows(), 1u);
  // Sixteen ticks drain the queue and two more run on an empty one. With the tick before the flips
  // that makes 19 reports.
  for (int i = 0; i < 18; ++i) tick(m);
  auto got = vsyncAddresses(*m.display);
  ASSERT_EQ(got.size(), 19u);
  for (LONGLONG i = 1; i <= 16; ++i) EXPECT_EQ(got[i], i << 20);
  EXPECT_EQ(got[17], 17 << 20) << "an empty queue reports the current address, the 17th";
  EXPECT_EQ(got[18], 17 << 20);
  EXPECT_EQ(vsyncs(*m.display), 19u);
  m.removeAndCheckClean();
}

TEST(SorvanVidPn, TickPeriodFollowsTheRefreshSettingAndALateTickIsRebased) {
  Machine m(kLoopback);
  // The setting must be in the registry before boot, because the period checked below is already
  // in force after the start.
  m.kernel.registry()["RefreshRate"] = RegistryValue::dword(144);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanVidPN& v = m.adapter().VidPN();
  const ULONGLONG p = v.VSyncPeriod();
  // The period is in 100 ns units and rounded down: 10000000 / 144 = 69444.4, so 69444.
  EXPECT_EQ(p, 69444u);
  // The clock stands still unless the test advances it, so the time read after boot is still the
  // time the timer was started at, and the due times can be compared exactly.
  ULONGLONG start = m.kernel.timers().now();
  EXPECT_EQ(v.NextDue(), start + p);
  tick(m);
  EXPECT_EQ(v.NextDue(), start + 2 * p) << "on time: the next due time is one period on";
  // Three periods late: not caught up tick by tick but re-based on the current time.
  size_t before = m.display->interrupts().size();
  // The clock stands at start + p and the next tick is due at start + 2p. Jumping to start + 5p
  // makes that tick three periods late; the next one must be due at start + 6p, not at start + 3p.
  m.kernel.timers().advance(4 * p, true);
  ASSERT_TRUE(m.display->waitForInterrupts(before + 1));
  EXPECT_EQ(v.NextDue(), m.kernel.timers().now() + p);
  // The whole jump yields one vertical sync on top of the first tick; the periods missed in
  // between are dropped.
  EXPECT_EQ(vsyncs(*m.display), 2u);

  // Power down stops the tick, power up starts it again.
  ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.timers().armedTimers(), 0);
  // Stopping the timer must also give back the raised timer resolution, not just cancel the timer.
  EXPECT_EQ(m.kernel.timers().resolutionHolds(), 0);
  ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD0, PowerActionNone), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.timers().armedTimers(), 1);
  tick(m);
  EXPECT_EQ(vsyncs(*m.display), 3u);
  m.removeAndCheckClean();
}

TEST(SorvanVidPn, PostDisplayOwnershipAndChildDevice) {
  DisplayKernel::Options o;
  o.postDisplay.Width = 800;
  o.postDisplay.Height = 600;
  o.postDisplay.Pitch = 3200;
  o.postDisplay.ColorFormat = D3DDDIFMT_A8R8G8B8;
  o.postDisplay.PhysicAddress.QuadPart = 0x8000'0000;
  Machine m(kLoopback, false, {}, o);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanVidPN& v = m.adapter().VidPN();
  // No mode has been committed yet, so the state still describes the display taken over at boot.
  EXPECT_EQ(v.State().DispInfo.Width, 800u);
  EXPECT_EQ(v.State().DispInfo.PhysicAddress.QuadPart, 0x8000'0000);

  std::vector<DXGK_CHILD_DESCRIPTOR> children;
  ASSERT_EQ(m.display->queryChildRelations(children), STATUS_SUCCESS);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].ChildCapabilities.InterfaceTechnology, ULONG(D3DKMDT_VOT_INTERNAL));
  EXPECT_EQ(children[0].HpdAwareness, ULONG(HpdAwarenessAlwaysConnected));
  DXGK_CHILD_STATUS status{};
  status.Type = StatusConnection;
  ASSERT_EQ(m.display->queryChildStatus(&status), STATUS_SUCCESS);
  EXPECT_TRUE(status.HotPlug.Connected);
  // The same structure is reused with only its type changed, so the refusal is due to the kind of
  // status asked for.
  status.Type = StatusRotation;
  EXPECT_EQ(m.display->queryChildStatus(&status), STATUS_INVALID_PARAMETER);

  uint8_t edid[256];
  DXGK_DEVICE_DESCRIPTOR d{128, 256, edid};
  // Asks for 256 bytes from offset 128. Only 128 are left, so the call succeeds and shortens the
  // length to what it delivered.
  ASSERT_EQ(m.display->ddi().DxgkDdiQueryDeviceDescriptor(m.display->context(), 0, &d), STATUS_SUCCESS);
  EXPECT_EQ(d.DescriptorLength, 128u);
  DXGK_DEVICE_DESCRIPTOR past{256, 16, edid};
  // Offset 256 is exactly the end of the data. A read from there must fail rather than succeed
  // with a length of 0.
  EXPECT_EQ(m.display->ddi().DxgkDdiQueryDeviceDescriptor(m.display->context(), 0, &past), NTSTATUS(0xC01D0008));

  DXGK_DISPLAY_INFORMATION back{};
  ASSERT_EQ(m.display->stopDeviceAndReleasePostDisplay(0, &back), STATUS_SUCCESS);
  // No mode was set in this test, so size, pitch and address must come back just as they were
  // taken over at boot.
  EXPECT_EQ(back.Width, 800u);
  EXPECT_EQ(back.Pitch, 3200u);
  EXPECT_EQ(back.PhysicAddress.QuadPart, 0x8000'0000);
  m.removeAndCheckClean();

  DisplayKernel::Options refused;
  // The display kernel refuses to hand over the display with one status, but the start reports
  // another, STATUS_UNSUCCESSFUL; the log line below carries that second value, 0xC0000001.
  refused.failPostDisplay = STATUS_NO_MEMORY;
  Machine r(kLoopback, false, {}, refused);
  EXPECT_EQ(r.boot(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(r.kernel.sawLine("SorvanaVidPN::Start failed with status 0xC0000001"));
  // A start that failed part way must still leave an adapter that can be removed with nothing left
  // over.
  r.removeAndCheckClean();
}

}  // namespace
