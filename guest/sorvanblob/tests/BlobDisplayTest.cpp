// Presents reach the device's scan-out byte for byte (blob and classic frame buffers), the
// hardware cursor reads off the cursor queue, a host resize, power transitions, escapes and the
// VidPN answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "guest/sorvanblob/tests/BlobMachine.h"

namespace {

using namespace blobtest;
using guestharness::MonitorModeSet;
using guestharness::VidPn;

// The odd multiplier keeps the low 24 bits distinct for up to 2^24 pixels, far more than the 1280
// x 800 used here, so a shifted row or column shows up as a mismatch. Two different small seeds
// differ at each index, so a stale pixel cannot pass for a fresh one. With seed 1 the first pixel
// is 0xFF000001.
std::vector<uint32_t> pattern(UINT w, UINT h, uint32_t seed) {
  std::vector<uint32_t> px(size_t{w} * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | ((uint32_t(i) * 2654435761u + seed) & 0xFFFFFF);
  return px;
}

// The returned argument borrows both vectors: `px` and `rects` must outlive the present call and
// must not be resized before it. The pitch assumes rows packed without padding, and an empty
// `rects` gives a count of 0. Everything else is zero, so Flags.Rotate is off; the rotation test
// fills its own argument.
DXGKARG_PRESENT_DISPLAYONLY present(std::vector<uint32_t>& px, UINT w, std::vector<RECT>& rects) {
  DXGKARG_PRESENT_DISPLAYONLY p{};
  p.pSource = px.data();
  p.BytesPerPixel = 4;
  p.Pitch = static_cast<LONG>(w * 4);
  p.NumDirtyRects = static_cast<ULONG>(rects.size());
  p.pDirtyRect = rects.data();
  return p;
}

// Waits until the device's latest frame shows `expected`, then compares it byte for byte.
void expectScanout(Machine& m, const std::vector<uint32_t>& expected, int w, int h) {
  // The 32-bit pixels are viewed as bytes in memory order, because the frame is held as bytes.
  std::vector<uint8_t> want(reinterpret_cast<const uint8_t*>(expected.data()),
                            reinterpret_cast<const uint8_t*>(expected.data()) + expected.size() * 4);
  Frame f;
  // Frames arrive asynchronously, so this polls for up to 1000 x 5 ms, about five seconds of
  // sleep. Running out of rounds is not reported here: the checks below then judge the last frame
  // seen and say what differs.
  for (int i = 0; i < 1000; ++i) {
    f = m.lastFrame();
    if (f.width == w && f.height == h && f.pixels == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
  ASSERT_EQ(f.width, w);
  ASSERT_EQ(f.height, h);
  ASSERT_EQ(f.pixels.size(), want.size());
  // Finds the offset of the first wrong byte, so that a mismatch prints one number instead of
  // megabytes. The size check above keeps the index into `f.pixels` in range. Divide the offset by
  // 4 for the pixel, then by the width for the row.
  size_t diff = 0;
  while (diff < want.size() && f.pixels[diff] == want[diff]) ++diff;
  EXPECT_EQ(diff, want.size()) << "first differing byte";
}

// Runs the same steps for both frame buffer kinds: a mode set, a full first frame, a partial
// update, then a change to a larger mode. Each step's expected image builds on the one before, so
// their order matters.
TEST(SorvanBlobPresent, PresentsReachTheScanoutByteForByte) {
  for (bool blob : {false, true}) {
    SCOPED_TRACE(blob ? "blob" : "classic");
    Options o;
    o.blob = blob;
    o.width = 1280;
    o.height = 800;
    Machine m(o);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
    ASSERT_NE(m.adapter().FrameBuffer(), nullptr);
    EXPECT_TRUE(m.device->isScanoutActive());

    // The first present after the commit sends the whole frame, whatever Windows marked.
    auto image = pattern(1024, 768, 1);
    // One marked pixel, yet all of `image` is expected below. If the first present honoured the
    // list, the other 786431 pixels would be missing.
    std::vector<RECT> one{{0, 0, 1, 1}};
    ASSERT_EQ(m.display->presentDisplayOnly(present(image, 1024, one)), STATUS_SUCCESS);
    expectScanout(m, image, 1024, 768);

    // Later presents copy only the marked rectangles.
    auto next = pattern(1024, 768, 99);
    // Right and bottom are exclusive, so these cover 200 x 70 and 124 x 68 pixels. The second one
    // ends exactly at the surface's last column and row, where an off-by-one would show.
    std::vector<RECT> dirty{{100, 50, 300, 120}, {900, 700, 1024, 768}};
    // Starts from the old frame and takes over only the marked pixels of `next`. Because the whole
    // of `next` is handed to the driver, copying too much fails just as copying too little does.
    auto expected = image;
    for (const RECT& r : dirty)
      for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x) expected[size_t(y) * 1024 + x] = next[size_t(y) * 1024 + x];
    ASSERT_EQ(m.display->presentDisplayOnly(present(next, 1024, dirty)), STATUS_SUCCESS);
    expectScanout(m, expected, 1024, 768);

    // A mode change to the host's own size (the custom entry).
    ASSERT_EQ(m.display->setDisplayMode(1280, 800), STATUS_SUCCESS);
    auto big = pattern(1280, 800, 7);
    // No rectangle is needed: the mode set makes the next present a full-frame one again.
    std::vector<RECT> none;
    ASSERT_EQ(m.display->presentDisplayOnly(present(big, 1280, none)), STATUS_SUCCESS);
    expectScanout(m, big, 1280, 800);
    m.removeAndCheckClean();
  }
}

TEST(SorvanBlobPresent, ResourceIdsSkipZeroWhenTheCounterWraps) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  // Reseeds the counter after boot and before the first mode set, so the first frame buffer takes
  // the highest 32-bit id and the next one has to cross the wrap.
  m.adapter().ResourceIds().Init(0xFFFFFFFFu);
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().FrameBuffer()->Id(), 0xFFFFFFFFu);
  // The new mode gets a new frame buffer with a fresh id. The increment from 0xFFFFFFFF gives 0,
  // which is passed over, so 1 is expected.
  ASSERT_EQ(m.display->setDisplayMode(800, 600), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().FrameBuffer()->Id(), 1u) << "0 is no resource for the device";
  // The present shows that the resource created after the wrap is usable by the device, not merely
  // numbered correctly.
  auto image = pattern(800, 600, 21);
  std::vector<RECT> none;
  ASSERT_EQ(m.display->presentDisplayOnly(present(image, 800, none)), STATUS_SUCCESS);
  expectScanout(m, image, 800, 600);
  m.removeAndCheckClean();
}

TEST(SorvanBlobPresent, RefusalsAndSourceVisibility) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  auto image = pattern(1024, 768, 3);
  std::vector<RECT> none;
  EXPECT_EQ(m.display->presentDisplayOnly(present(image, 1024, none)), STATUS_UNSUCCESSFUL) << "no frame buffer yet";
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  auto p = present(image, 1024, none);
  // Only the pixel size is changed; the frame buffer exists by now, so the refusal can come from
  // nothing else.
  p.BytesPerPixel = 3;
  EXPECT_EQ(m.display->presentDisplayOnly(p), STATUS_INVALID_PARAMETER);
  // The list is empty, so the full image arrives only if the refused call above did not use up the
  // full-frame present that follows a mode set.
  ASSERT_EQ(m.display->presentDisplayOnly(present(image, 1024, none)), STATUS_SUCCESS);
  expectScanout(m, image, 1024, 768);

  // Hidden: the frame buffer is blacked out and presents copy nothing.
  ASSERT_EQ(m.display->setSourceVisibility(0, false), STATUS_SUCCESS);
  // Black here means all four bytes are zero, the alpha byte included, while the test patterns
  // carry 0xFF there.
  std::vector<uint32_t> black(size_t{1024} * 768, 0);
  expectScanout(m, black, 1024, 768);
  auto other = pattern(1024, 768, 5);
  EXPECT_EQ(m.display->presentDisplayOnly(present(other, 1024, none)), STATUS_SUCCESS);
  // Looks at the frame buffer memory itself. The device's last frame is already black, so polling
  // the scan-out would succeed at once and could miss a copy made by the hidden present. The
  // comparison treats the buffer as 1024 x 768 pixels with no padding between rows.
  const UCHAR* fb = m.dod().CurrentMode().FrameBuffer;
  EXPECT_EQ(std::memcmp(fb, black.data(), black.size() * 4), 0);

  // Visible again: the next present is full-screen even with one tiny rectangle.
  ASSERT_EQ(m.display->setSourceVisibility(0, true), STATUS_SUCCESS);
  std::vector<RECT> tiny{{0, 0, 1, 1}};
  EXPECT_EQ(m.display->presentDisplayOnly(present(other, 1024, tiny)), STATUS_SUCCESS);
  expectScanout(m, other, 1024, 768);

  // Rectangles reaching past the source are clipped to it.
  auto third = pattern(1024, 768, 9);
  // After clipping this is 0..1024 by 0..768, the whole source. The negative corner checks the
  // lower bounds and the large one the upper bounds.
  std::vector<RECT> wide{{-20, -20, 5000, 5000}};
  EXPECT_EQ(m.display->presentDisplayOnly(present(third, 1024, wide)), STATUS_SUCCESS);
  expectScanout(m, third, 1024, 768);
  m.removeAndCheckClean();
}

// Under a 90-degree path the desktop arrives portrait (768 x 1024) and lands turned in the
// landscape frame buffer; no rectangle of it, however large, reaches outside either surface.
TEST(SorvanBlobPresent, RotatedPresentsStayInsideBothSurfaces) {
  for (bool blob : {false, true}) {
    SCOPED_TRACE(blob ? "blob" : "classic");
    Options o;
    o.blob = blob;
    Machine m(o);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
    // The path update comes after the mode set, so the frame buffer stays 1024 x 768 landscape and
    // only the way presents are copied into it changes.
    D3DKMDT_VIDPN_PRESENT_PATH path{};
    path.ContentTransformation.Scaling = D3DKMDT_VPPS_IDENTITY;
    path.ContentTransformation.Rotation = D3DKMDT_VPPR_ROTATE90;
    path.GammaRamp.Type = D3DDDI_GAMMARAMP_DEFAULT;
    ASSERT_EQ(m.display->updateActivePath(path), STATUS_SUCCESS);
    // Guard rows around the portrait source catch reads past it.
    const uint32_t guard = 0x5A5A5A5Au;
    // 1026 rows of 768 pixels: one guard row, the 1024 image rows, one more guard row. The guard's
    // top byte is 0x5A and the pattern's is 0xFF, so a guard pixel that reaches the screen can
    // never match an expected one.
    std::vector<uint32_t> held(size_t{768} * (1024 + 2), guard);
    auto image = pattern(768, 1024, 11);
    // The image starts one row in, at element 768, which is also where `pSource` points below.
    std::copy(image.begin(), image.end(), held.begin() + 768);
    std::vector<RECT> wide{{-20, -20, 5000, 5000}};
    for (int round = 0; round < 2; ++round) {  // the full-frame present, then the given rectangle
      DXGKARG_PRESENT_DISPLAYONLY p{};
      p.pSource = held.data() + 768;
      p.BytesPerPixel = 4;
      p.Pitch = 768 * 4;
      p.Flags.Rotate = 1;
      // Round 0 passes no rectangle and relies on the full frame due after the mode set. Round 1
      // passes the oversized one, which has to be clipped to the portrait source, 768 x 1024, and
      // not to the landscape target.
      p.NumDirtyRects = round ? 1u : 0u;
      p.pDirtyRect = wide.data();
      ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);
      // Source pixel (x, y) lands in row 767 - x, column y. The source's top left (0, 0) goes to
      // the bottom left, row 767 column 0, and its top right (767, 0) goes to row 0 column 0. The
      // loops reach each target pixel exactly once.
      std::vector<uint32_t> turned(size_t{1024} * 768);
      for (size_t y = 0; y < 1024; ++y)
        for (size_t x = 0; x < 768; ++x) turned[(767 - x) * 1024 + y] = image[y * 768 + x];
      expectScanout(m, turned, 1024, 768);
    }
    // A small rectangle of a new image: the host is told where it landed once turned, so the
    // classic copy on the host gets exactly that part.
    auto next = pattern(768, 1024, 12);
    // The entire source is replaced although only a part gets marked, so pixels copied from
    // outside the rectangle would show up as `next` where `image` is expected.
    std::copy(next.begin(), next.end(), held.begin() + 768);
    // 200 wide and 60 high in the portrait source. Turned, it covers columns 200 to 259 and rows
    // 767 - 299 = 468 to 667, so it becomes 60 wide and 200 high. Reporting the unturned rectangle
    // to the host would refresh the wrong area.
    std::vector<RECT> part{{100, 200, 300, 260}};
    DXGKARG_PRESENT_DISPLAYONLY p{};
    p.pSource = held.data() + 768;
    p.BytesPerPixel = 4;
    p.Pitch = 768 * 4;
    p.Flags.Rotate = 1;
    p.NumDirtyRects = 1;
    p.pDirtyRect = part.data();
    ASSERT_EQ(m.display->presentDisplayOnly(p), STATUS_SUCCESS);
    std::vector<uint32_t> turned(size_t{1024} * 768);
    for (size_t y = 0; y < 1024; ++y)
      for (size_t x = 0; x < 768; ++x) {
        // Tested in source coordinates with exclusive right and bottom edges, before the pixel is
        // moved to its turned place.
        bool inside = x >= 100 && x < 300 && y >= 200 && y < 260;
        turned[(767 - x) * 1024 + y] = (inside ? next : image)[y * 768 + x];
      }
    expectScanout(m, turned, 1024, 768);
    m.removeAndCheckClean();
  }
}

TEST(SorvanBlobPresent, PowerDownDropsTheFrameBufferAndTheNextCommitRestoresIt) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  // Going to D3 gives up the frame buffer, so the present below fails just as it does before the
  // first mode set.
  ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
  EXPECT_FALSE(m.dod().IsHardwareReady());
  EXPECT_EQ(m.adapter().FrameBuffer(), nullptr);
  auto image = pattern(1024, 768, 11);
  std::vector<RECT> none;
  EXPECT_EQ(m.display->presentDisplayOnly(present(image, 1024, none)), STATUS_UNSUCCESSFUL);

  // Returning to D0 makes the hardware ready again but leaves the source marked as not visible;
  // showing a picture still takes the visibility call, a mode set and a present.
  ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD0, PowerActionNone), STATUS_SUCCESS);
  EXPECT_TRUE(m.dod().IsHardwareReady());
  EXPECT_NE(m.dod().CurrentMode().Flags & SORVANBLOB_SOURCE_NOT_VISIBLE, 0u) << "sources hidden after D3";
  // Without this the present below would still return success but copy nothing, and the scan-out
  // check would time out.
  ASSERT_EQ(m.display->setSourceVisibility(0, true), STATUS_SUCCESS);
  // The size is the same as before the power-down, but the commit has to build a new frame buffer
  // because the old one is gone.
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  ASSERT_EQ(m.display->presentDisplayOnly(present(image, 1024, none)), STATUS_SUCCESS);
  expectScanout(m, image, 1024, 768);
  m.removeAndCheckClean();
}

TEST(SorvanBlobCursor, ShapesAndMovesReadOffTheCursorQueue) {
  Options o;
  Machine m(o);
  // The value is set before boot, so that it is already in place when the driver starts.
  m.kernel.registry()["HWCursor"] = RegistryValue::dword(1);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  DXGK_DRIVERCAPS caps;
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_DRIVERCAPS, &caps, sizeof caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.MaxPointerWidth, 64u);
  EXPECT_TRUE(caps.PointerCaps.Color && caps.PointerCaps.MaskedColor && !caps.PointerCaps.Monochrome);

  std::vector<uint32_t> px(32 * 32);
  // The largest product, 1023 x 7919 = 8101137, fits in 24 bits. The alpha byte therefore stays
  // 0xFF and all 1024 pixels differ.
  for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | uint32_t(i * 7919);
  DXGKARG_SETPOINTERSHAPE s{};
  s.Flags.Color = 1;
  s.Width = s.Height = 32;
  s.Pitch = 32 * 4;
  s.pPixels = px.data();
  s.XHot = 6;
  s.YHot = 4;
  ASSERT_EQ(m.display->setPointerShape(s), STATUS_SUCCESS);
  ASSERT_NE(m.adapter().Cursor(), nullptr);
  // Remembered so that the moves and the later shapes can be checked against the same resource.
  ULONG resource = m.adapter().Cursor()->Id();
  // Requests on the cursor queue are counted from 1, and the shape above is the first. It carries
  // the hot spot and, as no move has been made yet, position 0.
  auto r = m.cursorRequest(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, 0x300u);
  EXPECT_EQ(r->resource, resource);
  EXPECT_EQ(r->hotX, 6u);
  EXPECT_EQ(r->hotY, 4u);
  EXPECT_EQ(r->x, 0u);
  // The image: 32 rows of the shape at a 256-byte pitch, the rest of the 64 x 64 untouched.
  const auto* image = reinterpret_cast<const uint32_t*>(m.adapter().CursorSegment().VirtualAddress());
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ(image[y * 64 + x], (x < 32 && y < 32) ? px[y * 32 + x] : 0u) << x << "," << y;

  // `x`, `y` and `visible` go into the call; `ex` and `ey` are the coordinates the device must
  // receive.
  struct Move {
    INT x, y;
    bool visible;
    uint32_t ex, ey;
  };
  // A position equal to the mode's size, 1024,768, still passes unchanged. One step further, a
  // negative coordinate or a hidden pointer sends 0,0. Both coordinates fall back together: 1025,0
  // and -1,5 give 0,0, not a clamped value.
  const Move moves[] = {{100, 50, true, 100, 50}, {1024, 768, true, 1024, 768}, {1025, 0, true, 0, 0},
                        {-1, 5, true, 0, 0},      {300, 300, false, 0, 0}};
  uint16_t taken = 1;
  for (const Move& mv : moves) {
    SCOPED_TRACE(std::to_string(mv.x) + "," + std::to_string(mv.y));
    DXGKARG_SETPOINTERPOSITION p{};
    p.X = mv.x;
    p.Y = mv.y;
    p.Flags.Visible = mv.visible;
    ASSERT_EQ(m.display->setPointerPosition(p), STATUS_SUCCESS);
    // Each call must yield exactly one request, hence the pre-increment: the first move is request
    // 2 and the last one is request 6. A dropped or doubled request would put the later numbers
    // out of step.
    auto q = m.cursorRequest(++taken);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->type, 0x301u);
    EXPECT_EQ(q->x, mv.ex);
    EXPECT_EQ(q->y, mv.ey);
    // Holds for the hidden move too: the request still names the cursor resource and differs only
    // in its position.
    EXPECT_EQ(q->resource, resource);
  }

  DXGKARG_SETPOINTERSHAPE mono = s;
  mono.Flags.Color = 0;
  mono.Flags.Monochrome = 1;
  EXPECT_EQ(m.display->setPointerShape(mono), STATUS_UNSUCCESSFUL);
  DXGKARG_SETPOINTERSHAPE masked = s;
  masked.Flags.Color = 0;
  masked.Flags.MaskedColor = 1;
  EXPECT_EQ(m.display->setPointerShape(masked), STATUS_UNSUCCESSFUL);
  // A valid shape after the two refusals shows that they did not disturb the cursor, which keeps
  // its resource and id.
  ASSERT_EQ(m.display->setPointerShape(s), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().Cursor()->Id(), resource) << "later shapes reuse the cursor resource";
  m.removeAndCheckClean();
}

// Under a 90-degree path a 48 x 16 shape is turned into a 16 x 48 image, read only from the
// shape's own rows.
TEST(SorvanBlobCursor, ARotatedShapeIsTurnedWithinItsPixels) {
  Machine m;
  m.kernel.registry()["HWCursor"] = RegistryValue::dword(1);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  D3DKMDT_VIDPN_PRESENT_PATH path{};
  path.ContentTransformation.Scaling = D3DKMDT_VPPS_IDENTITY;
  path.ContentTransformation.Rotation = D3DKMDT_VPPR_ROTATE90;
  path.GammaRamp.Type = D3DDDI_GAMMARAMP_DEFAULT;
  ASSERT_EQ(m.display->updateActivePath(path), STATUS_SUCCESS);
  // Unequal sides make a mix-up of width and height visible: a 48-wide row read as 16, or 48 rows
  // read where there are 16, would give wrong pixels.
  const UINT W = 48, H = 16;
  std::vector<uint32_t> px(size_t{W} * H);
  // No shape pixel is 0, because the alpha byte is 0xFF, so it can be told from the untouched part
  // of the cursor image.
  for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | uint32_t(i * 7919 + 1);
  DXGKARG_SETPOINTERSHAPE s{};
  s.Flags.Color = 1;
  s.Width = W;
  s.Height = H;
  s.Pitch = W * 4;
  s.pPixels = px.data();
  ASSERT_EQ(m.display->setPointerShape(s), STATUS_SUCCESS);
  const auto* image = reinterpret_cast<const uint32_t*>(m.adapter().CursorSegment().VirtualAddress());
  // Image pixel (x, y) comes from shape row 15 - x, column y. The shape's top left therefore lands
  // at (15, 0), and its last row, 15, fills image column 0. Outside the 16 x 48 area the image
  // must stay 0.
  for (UINT y = 0; y < 64; ++y)
    for (UINT x = 0; x < 64; ++x)
      ASSERT_EQ(image[y * 64 + x], (x < H && y < W) ? px[(H - 1 - x) * W + y] : 0u) << x << "," << y;
  m.removeAndCheckClean();
}

TEST(SorvanBlobChanges, HostResizeUpdatesTheCustomModeAndPulsesTheEvent) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  std::vector<uint8_t> esc(8, 0);  // SORVAN_ESC_GET_ADAPTER_ID, length 4
  // The buffer holds a 16-bit type, a 16-bit payload length and then the payload, low byte first.
  // The answer overwrites the four payload bytes at offset 4.
  esc[2] = 4;
  ASSERT_EQ(m.display->escape(nullptr, esc), STATUS_SUCCESS);
  uint32_t id;
  std::memcpy(&id, esc.data() + 4, 4);
  EXPECT_EQ(id, m.adapter().AdapterId());
  ASSERT_NE(m.adapter().ResolutionEvent(), nullptr);
  EXPECT_TRUE(m.kernel.namedEvents.count("\\BaseNamedObjects\\SorvanResolutionEvent" + std::to_string(id)));
  // The first escape has created the named event, whose name ends in the decimal adapter id. The
  // same pointer after a second escape means it was not created again.
  PVOID event = m.adapter().ResolutionEvent();
  ASSERT_EQ(m.display->escape(nullptr, esc), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().ResolutionEvent(), event) << "created once";

  // The device signals size changes once a scan-out has been active.
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  // Has to follow the mode set: without an active scan-out the device would not signal the change.
  ASSERT_TRUE(m.device->setPreferredSize(1600, 900));
  const VIDEO_MODE_INFORMATION* custom = nullptr;
  // Waits up to about ten seconds for the driver's worker. All three effects are awaited together,
  // since the table entry can change before the status report and the log line appear.
  for (int i = 0; i < 2000; ++i) {
    custom = m.adapter().Mode(m.adapter().CustomModeIndex());
    // The worker reports the child's status, then pulses the event and logs it.
    if (custom->VisScreenWidth == 1600 && !m.display->childStatuses().empty() &&
        m.kernel.sawLine("NotifyResolutionEvent"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(custom->VisScreenWidth, 1600u);
  EXPECT_EQ(custom->VisScreenHeight, 900u);
  auto statuses = m.display->childStatuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().Type, StatusConnection);
  EXPECT_TRUE(statuses.back().HotPlug.Connected);
  EXPECT_TRUE(m.kernel.sawLine("NotifyResolutionEvent"));

  std::vector<uint8_t> mode{1, 0, 4, 0, 0, 0, 0, 0};  // SORVAN_ESC_GET_CURRENT_MODE
  ASSERT_EQ(m.display->escape(nullptr, mode), STATUS_SUCCESS);
  // The payload is a 16-bit width and a 16-bit height: 1600 is 0x0640, stored as 0x40, 0x06. The
  // answer is the host's new size, although the mode set last is still 1024 x 768.
  EXPECT_EQ(mode[4] | mode[5] << 8, 1600);
  EXPECT_EQ(mode[6] | mode[7] << 8, 900);
  // The list keeps its length: the new size is offered in the same last entry.
  ASSERT_EQ(m.display->setDisplayMode(1600, 900), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

TEST(SorvanBlobChanges, TheDisplayChangeWorkerRunsAtPriority16) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  bool raised = false;
  for (int i = 0; i < 60000 && !raised; ++i) {
    // Both conditions must hold for one and the same record; a priority of 16 on a thread that is
    // not a system thread does not count. The thread starts on its own time, so the loop allows a
    // minute or more.
    for (auto& p : m.kernel.prioritiesSet()) raised = raised || (p.priority == 16 && p.systemThread);
    if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(raised);
  m.removeAndCheckClean();
}

TEST(SorvanBlobEscape, SizesAndTypes) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  // `buffer` is the raw escape data, header included, and `status` is the result expected for it.
  struct Case {
    std::vector<uint8_t> buffer;
    NTSTATUS status;
  };
  // In order: 6 bytes, too short for the 4-byte header and 4-byte payload; 8 bytes whose length
  // field says 2, then 3, instead of 4; a well-formed buffer with the unknown type 2; and a
  // correct request. A wrong size and an unknown type give different statuses.
  const Case cases[] = {
      {{0, 0, 4, 0, 0, 0}, STATUS_INVALID_BUFFER_SIZE},
      {{0, 0, 2, 0, 0, 0, 0, 0}, STATUS_INVALID_BUFFER_SIZE},
      {{1, 0, 3, 0, 0, 0, 0, 0}, STATUS_INVALID_BUFFER_SIZE},
      {{2, 0, 4, 0, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER},
      {{1, 0, 4, 0, 0, 0, 0, 0}, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    // The escape works in place on the buffer it is given, so each case is sent as a copy and the
    // table stays constant.
    auto b = c.buffer;
    EXPECT_EQ(m.display->escape(nullptr, b), c.status) << b.size() << " bytes, type " << int(b[0]);
  }
  m.removeAndCheckClean();
}

TEST(SorvanBlobDescriptor, RequestsAreBoundedByTheEdidInUse) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  std::vector<uint8_t> first, second;
  ASSERT_EQ(m.display->queryDeviceDescriptor(0, 0, first), STATUS_SUCCESS);
  ASSERT_EQ(first.size(), 256u);
  // Starting at offset 128 leaves 128 of the 256 bytes, and these must equal the second half of
  // the first answer. Offset 256 is exactly the end and already counts as no more data.
  ASSERT_EQ(m.display->queryDeviceDescriptor(0, 128, second), STATUS_SUCCESS);
  ASSERT_EQ(second.size(), 128u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), first.begin() + 128));
  EXPECT_EQ(m.display->queryDeviceDescriptor(0, 256, second), STATUS_MONITOR_NO_MORE_DESCRIPTOR_DATA);
  // An EDID block begins with the bytes 00 FF, so this shows that the answer starts at the block's
  // header.
  EXPECT_EQ(first[0], 0x00);
  EXPECT_EQ(first[1], 0xFF);
  m.removeAndCheckClean();
}

TEST(SorvanBlobVidPn, SupportCommitAndOfferedModes) {
  Options o;
  o.width = 1280;
  o.height = 800;
  Machine m(o);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  bool supported = false;
  {
    // Two paths leave source 0 for targets 0 and 1. The call itself succeeds in all three cases;
    // the verdict is in `supported`, and a topology without any path counts as supported.
    VidPn two;
    two.addPath(0, 0);
    two.addPath(0, 1);
    ASSERT_EQ(m.display->isSupportedVidPn(&two, &supported), STATUS_SUCCESS);
    EXPECT_FALSE(supported);
    VidPn one;
    one.addPath(0, 0);
    ASSERT_EQ(m.display->isSupportedVidPn(&one, &supported), STATUS_SUCCESS);
    EXPECT_TRUE(supported);
    VidPn none;
    ASSERT_EQ(m.display->isSupportedVidPn(&none, &supported), STATUS_SUCCESS);
    EXPECT_TRUE(supported);
  }
  EXPECT_EQ(m.display->recommendFunctionalVidPn(), STATUS_GRAPHICS_NO_RECOMMENDED_FUNCTIONAL_VIDPN);

  // Offered target modes: one per list entry, only 1024 x 768 preferred.
  VidPn v;
  v.addPath(0, 0);
  ASSERT_EQ(m.display->enumCofuncModality(v), STATUS_SUCCESS);
  auto targets = v.targetModes(0);
  SorvanAdapter& a = m.adapter();
  // The custom entry (the host's 1280 x 800) repeats an EDID size: the set keeps one of each.
  std::vector<std::pair<UINT, UINT>> distinct;
  // Collects the sizes in list order, keeping the first of each. The order matters because the
  // loop below compares target modes with this list index by index.
  for (ULONG i = 0; i < a.ModeCount(); ++i) {
    std::pair<UINT, UINT> s{a.Mode(i)->VisScreenWidth, a.Mode(i)->VisScreenHeight};
    if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
  }
  ASSERT_EQ(a.Mode(a.CustomModeIndex())->VisScreenWidth, 1280u);
  ASSERT_EQ(targets.size(), distinct.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i].VideoSignalInfo.ActiveSize.cx, distinct[i].first);
    EXPECT_EQ(targets[i].VideoSignalInfo.ActiveSize.cy, distinct[i].second);
    bool is1024 = distinct[i] == std::pair<UINT, UINT>{1024, 768};
    EXPECT_EQ(targets[i].Preference, is1024 ? D3DKMDT_MP_PREFERRED : D3DKMDT_MP_NOTPREFERRED);
  }
  EXPECT_EQ(v.sourceModes(0).size(), distinct.size());
  MonitorModeSet monitor;
  ASSERT_EQ(m.display->recommendMonitorModes(monitor), STATUS_SUCCESS);
  auto monitorModes = monitor.modes();
  ASSERT_EQ(monitorModes.size(), distinct.size()) << "the current mode once, then every other entry";
  EXPECT_EQ(monitorModes[0].VideoSignalInfo.ActiveSize.cx, 1024u);
  EXPECT_EQ(monitorModes[0].Preference, D3DKMDT_MP_PREFERRED);
  EXPECT_EQ(monitorModes[0].Origin, D3DKMDT_MCO_DRIVER);
  EXPECT_EQ(monitorModes[0].ColorBasis, D3DKMDT_CB_SRGB);

  // Stretched scaling is refused; a pinned size with no list entry leaves the frame buffer.
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  // Kept to prove by pointer that neither commit below replaces the frame buffer.
  SorvanObj* fb = a.FrameBuffer();
  {
    VidPn s;
    auto& path = s.addPath(0, 0);
    // Only the scaling is unacceptable here: the path is copied with identity scaling further
    // down, and that commit succeeds.
    path.ContentTransformation.Scaling = D3DKMDT_VPPS_STRETCHED;
    path.ContentTransformation.Rotation = D3DKMDT_VPPR_IDENTITY;
    path.GammaRamp.Type = D3DDDI_GAMMARAMP_DEFAULT;
    D3DKMDT_VIDPN_SOURCE_MODE mode{};
    mode.Type = D3DKMDT_RMT_GRAPHICS;
    mode.Format.Graphics = {{1024, 768}, {1024, 768}, 4096, D3DDDIFMT_A8R8G8B8, D3DKMDT_CB_SCRGB, D3DKMDT_PVAM_DIRECT};
    s.putPinnedSourceMode(0, mode);
    EXPECT_EQ(m.display->commitVidPn(s, 0), STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED);
    path.ContentTransformation.Scaling = D3DKMDT_VPPS_IDENTITY;
    mode.Format.Graphics.PrimSurfSize = mode.Format.Graphics.VisibleRegionSize = {1000, 700};
    VidPn odd;
    auto& p2 = odd.addPath(0, 0);
    // Takes over the whole path from `s`, with the corrected scaling. `path` refers into `s`, so
    // `s` must still exist at this point.
    p2 = path;
    odd.putPinnedSourceMode(0, mode);
    // A size missing from the mode list is not an error to the caller, but nothing is switched:
    // the old buffer and the recorded width of 1024 remain.
    EXPECT_EQ(m.display->commitVidPn(odd, 0), STATUS_SUCCESS);
    EXPECT_EQ(a.FrameBuffer(), fb);
    EXPECT_EQ(m.dod().CurrentMode().SrcModeWidth, 1024u) << "the record keeps the frame buffer's size";
  }
  UINT caps = 0;
  ASSERT_EQ(m.display->queryVidPnHWCapability(&caps), STATUS_SUCCESS);
  EXPECT_EQ(caps, 9u);
  m.removeAndCheckClean();
}

TEST(SorvanBlobLifecycle, CallsBeforeStartAndRemovalAfterAFailedStart) {
  Machine m;
  // Goes through the start-up steps by hand instead of using boot(), so that calls can be made
  // after the device is added and before it is started.
  ASSERT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_TRUE(m.display->displayOnly());
  EXPECT_EQ(m.display->ddi().Version, ULONG{DXGKDDI_INTERFACE_VERSION_WIN8});
  ASSERT_EQ(m.display->addDevice(), STATUS_SUCCESS);
  std::vector<uint8_t> edid, esc(8, 0);
  EXPECT_EQ(m.display->queryDeviceDescriptor(0, 0, edid), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(m.display->escape(nullptr, esc), STATUS_UNSUCCESSFUL);
  DXGKARG_SETPOINTERPOSITION p{};
  EXPECT_EQ(m.display->setPointerPosition(p), STATUS_UNSUCCESSFUL);
  // Unlike the calls above, a power request before start reports success, yet the recorded state
  // must remain D0.
  EXPECT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
  EXPECT_EQ(m.dod().AdapterPowerState(), PowerDeviceD0) << "nothing changes before start";
  EXPECT_TRUE(m.kernel.sawLine("SORVAN (")) << "the descriptor query's not-active trace";
  EXPECT_TRUE(m.kernel.sawLine("SorvanDodEscape Sorvan (")) << "the escape's not-active trace";
  EXPECT_TRUE(m.kernel.sawLine("is being called when not active!"));
  // A DPC before the hardware is up only traces: the display port hears nothing of it.
  m.kernel.clearLines();
  m.display->ddi().DxgkDdiDpcRoutine(m.display->context());
  EXPECT_TRUE(m.kernel.sawLine("is being called when not active!"));
  EXPECT_TRUE(m.display->interrupts().empty());
  // A failing registry makes the hardware information step fail after the hardware came up.
  m.kernel.failRegistryOpen = true;
  // The registry failure is handed back as the result of the start. The device must not count as
  // started, and the removal below still has to free what the hardware step had set up.
  EXPECT_EQ(m.display->startDevice(), NTSTATUS(0xC0000034));
  EXPECT_FALSE(m.dod().IsStarted());
  m.kernel.failRegistryOpen = false;
  m.removeAndCheckClean();
}

// At the entry-and-exit trace level every entry function names itself on entry.
TEST(SorvanBlobLifecycle, EntryFunctionsTraceTheirNames) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  // This level is global and outlives the machine, so it is set back to 3 at the end; otherwise
  // later tests in the same process would run with entry traces on.
  g_SorvanTrace.driverLevel = 5;
  m.kernel.clearLines();
  std::vector<uint8_t> esc(8, 0), edid;
  DXGK_CHILD_STATUS status{};
  status.Type = StatusConnection;
  DXGK_DRIVERCAPS caps;
  auto image = pattern(1024, 768, 2);
  std::vector<RECT> none;
  // `line` is the complete expected trace, newline included, and `call` triggers it. The calls'
  // results are ignored, because the name must be traced on entry whatever the outcome.
  struct Case {
    const char* line;
    std::function<void()> call;
  } cases[] = {
      {"---> SorvanDodEscape\n", [&] { m.display->escape(nullptr, esc); }},
      {"---> SorvanDodQueryChildStatus\n", [&] { m.display->queryChildStatus(&status); }},
      {"---> SorvanDodQueryDeviceDescriptor\n", [&] { m.display->queryDeviceDescriptor(0, 0, edid); }},
      {"---> SorvanDodQueryAdapterInfo\n",
       [&] { m.display->queryAdapterInfo(DXGKQAITYPE_DRIVERCAPS, &caps, sizeof caps); }},
      {"---> SorvanDodPresentDisplayOnly\n", [&] { m.display->presentDisplayOnly(present(image, 1024, none)); }},
      {"---> SorvanDodSetVidPnSourceVisibility\n", [&] { m.display->setSourceVisibility(0, true); }},
      {"---> SorvanDodDispatchIoRequest\n", [&] { m.display->dispatchIoRequest(); }},
  };
  for (const Case& c : cases) {
    // Cleared before each call, so a line left by an earlier case cannot satisfy this one.
    m.kernel.clearLines();
    c.call();
    bool seen = false;
    for (const auto& l : m.kernel.lines()) seen = seen || l.text == c.line;
    EXPECT_TRUE(seen) << c.line;
  }
  g_SorvanTrace.driverLevel = 3;
  m.removeAndCheckClean();
}

TEST(SorvanBlobLifecycle, SystemDisplayIsRefusedWhereBarZeroHoldsRegisters) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  UINT w = 0, h = 0;
  D3DDDIFORMAT f{};
  // BAR 0 of our function is its 16 KiB register window, no place for a 1024 x 768 screen.
  EXPECT_EQ(m.display->systemDisplayEnable(0, &w, &h, &f), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(m.dod().IsHardwareReady()) << "the virtio side is reset";
  std::vector<uint32_t> px(16 * 16, 0xFFFFFFFFu);
  m.display->systemDisplayWrite(px.data(), 16, 16, 64, 0, 0);  // nothing to draw into: no effect
  m.removeAndCheckClean();
}

TEST(SorvanBlobLifecycle, StopStartAndRemovalLeakNothing) {
  for (bool blob : {false, true}) {
    SCOPED_TRACE(blob ? "blob" : "classic");
    Options o;
    o.blob = blob;
    Machine m(o);
    m.kernel.registry()["HWCursor"] = RegistryValue::dword(1);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
    std::vector<uint32_t> px(64 * 64, 0xFF00FF00u);
    DXGKARG_SETPOINTERSHAPE s{};
    s.Flags.Color = 1;
    s.Width = s.Height = 64;
    s.Pitch = 256;
    s.pPixels = px.data();
    // The shape and the escape below make the driver create its cursor resource and its resolution
    // event, so that stopping has these to release as well as the frame buffer.
    ASSERT_EQ(m.display->setPointerShape(s), STATUS_SUCCESS);
    std::vector<uint8_t> esc{0, 0, 4, 0, 0, 0, 0, 0};
    ASSERT_EQ(m.display->escape(nullptr, esc), STATUS_SUCCESS);
    ASSERT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    // A second start builds a new adapter; the first one's hardware and memory go first.
    ASSERT_EQ(m.display->startDevice(), STATUS_SUCCESS);
    ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
    DXGK_DISPLAY_INFORMATION info{};
    // The second run ends through the other stop path, so both ways of stopping are covered before
    // the final leak check.
    ASSERT_EQ(m.display->stopDeviceAndReleasePostDisplay(0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.Width, 0u) << "no firmware display was handed over";
    m.removeAndCheckClean();
  }
}

}  // namespace
