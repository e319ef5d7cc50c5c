// The pointer drawn as the device's hardware cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

// Drives the pointer DDIs and the adapter's cursor object on a loopback machine and compares what
// was asked for with what the device received. Shapes and positions enter through the registered
// DDI table, and the resulting commands travel over transport queue 1, where two helpers decode
// the newest request straight from guest memory. Requests are identified by their running number
// on that queue, so a test has to wait for one before it triggers the next. Pixel placement and
// scaling are checked on the adapter's own cursor image instead.
struct CursorRequest {
  uint32_t type, x, y, resource, hotX, hotY;
};

// The request behind the newest descriptor the device took from its cursor queue.
std::optional<CursorRequest> lastCursorRequest(Machine& m, uint16_t taken) {
  auto& q = m.window->transport().queues()[1];
  // The count must match exactly: a queue that is behind, or already past the expected request,
  // yields nothing, so one request is never mistaken for another. Zero is refused because no
  // descriptor precedes it.
  if (q.lastAvail != taken || taken == 0) return std::nullopt;
  auto at = [&](uint64_t gpa, size_t n) { return *m.memory.hostPointer(gpa, static_cast<int64_t>(n)); };
  uint16_t head;
  // Ring entries are 2 bytes wide and start at byte 4. With taken = 3 and a ring of 64 entries,
  // slot 2 is read at avail + 8.
  std::memcpy(&head, at(q.avail + 4 + 2 * ((taken - 1) % q.num), 2), 2);
  uint64_t addr;
  uint32_t len;
  // Descriptors are 16 bytes each, with the address in the first 8 and the length right behind it.
  std::memcpy(&addr, at(q.desc + 16 * head, 8), 8);
  std::memcpy(&len, at(q.desc + 16 * head + 8, 4), 4);
  // Only a 56-byte request can be read as the 14 words below; any other length counts as no cursor
  // request.
  if (len != 56) return std::nullopt;
  uint32_t w[14];
  std::memcpy(w, at(addr, 56), 56);
  return CursorRequest{w[0], w[7], w[8], w[10], w[11], w[12]};
}

// Polls up to 2000 times, 5 ms apart, so a request that never arrives ends in nullopt after ten
// seconds or more and fails the test instead of hanging it.
std::optional<CursorRequest> waitForCursorRequest(Machine& m, uint16_t taken) {
  for (int i = 0; i < 2000; ++i) {
    if (auto r = lastCursorRequest(m, taken)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The returned record points into px, so px has to outlive it, and a second call with the same
// vector invalidates the earlier record.
DXGKARG_SETPOINTERSHAPE colour(std::vector<uint32_t>& px, UINT w, UINT h) {
  px.assign(size_t{w} * h, 0);
  // Each pixel is opaque and carries its own index, so a pixel copied to the wrong place shows up
  // as a wrong value.
  for (UINT i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | i;
  DXGKARG_SETPOINTERSHAPE s{};
  s.Flags.Color = 1;
  s.Width = w;
  s.Height = h;
  s.Pitch = w * 4;
  s.pPixels = px.data();
  s.XHot = 6;
  s.YHot = 4;
  return s;
}

TEST(SorvanCursor, PointerDdisNeedAStartedAdapterWithTheSetting) {
  Machine m(kLoopback);
  ASSERT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(m.display->addDevice(), STATUS_SUCCESS);
  std::vector<uint32_t> px;
  auto s = colour(px, 32, 32);
  // Added but not yet started, the adapter refuses; once started without the HWCursor registry
  // value, the same call answers that it is not implemented.
  EXPECT_EQ(m.display->ddi().DxgkDdiSetPointerShape(m.display->context(), &s), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(m.display->startDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.display->ddi().DxgkDdiSetPointerShape(m.display->context(), &s), STATUS_NOT_IMPLEMENTED);
  m.removeAndCheckClean();
}

// A cursor command goes out as one element of at most a page; one that cannot is reported and
// nothing reaches the ring, while the caller still sees success.
TEST(SorvanCursor, ACursorCommandThatIsNoElementIsReportedAndNotSent) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  struct Case {
    ULONG size;
    std::vector<std::string> reported;
  };
  // Size 0 trips one check; 4097, one byte more than a page, trips two, in this order.
  const Case cases[] = {{0, {"outcnt"}}, {4097, {"buf->size <= PAGE_SIZE", "outcnt"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    m.kernel.clearAssertions();
    SorvanBufEntry* b = nullptr;
    EXPECT_NE(a.Cursor().AllocCursor(&b), nullptr);
    if (!b) continue;
    b->size = c.size;
    const uint16_t taken = m.window->transport().queues()[1].lastAvail;
    EXPECT_EQ(a.Cursor().QueueCursor(b), 0);
    EXPECT_EQ(m.window->transport().queues()[1].lastAvail, taken) << "nothing reached the device";
    auto reported = m.kernel.assertions();
    EXPECT_EQ(reported.size(), c.reported.size());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    for (size_t i = 0; i < reported.size() && i < c.reported.size(); ++i)
      EXPECT_EQ(reported[i].rfind(c.reported[i], 0), 0u) << reported[i];
    a.Cursor().ReleaseBuffer(b);
  }
  m.kernel.clearAssertions();
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

TEST(SorvanCursor, ShapeAndPositionArriveAtTheDevicesCursorQueue) {
  Machine m(kLoopback);
  m.kernel.registry()["HWCursor"] = RegistryValue::dword(1);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  std::vector<uint32_t> px;
  auto s = colour(px, 48, 48);
  DXGKARG_SETPOINTERPOSITION pos{0, -5, 10, {1}};
  EXPECT_EQ(m.display->ddi().DxgkDdiSetPointerPosition(m.display->context(), &pos), STATUS_UNSUCCESSFUL)
      << "no shape yet";
  ASSERT_EQ(m.display->ddi().DxgkDdiSetPointerShape(m.display->context(), &s), STATUS_SUCCESS);
  // The 48 x 48 image sits in the top-left corner of the 64 x 64 resource.
  EXPECT_EQ(a.CursorImage()[0], px[0]);
  // Resource rows are 64 pixels wide and source rows 48, so the last image pixel moves from index
  // 2303 to 3055. Index 48 is the first column right of the image and stays clear.
  EXPECT_EQ(a.CursorImage()[47 * 64 + 47], px[47 * 48 + 47]);
  EXPECT_EQ(a.CursorImage()[48], 0u);
  // Request number one belongs to the shape; had the refused position sent anything, the count
  // would be off and this wait would run out.
  auto hidden = waitForCursorRequest(m, 1);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->type, 0x300u);
  EXPECT_EQ(hidden->resource, 0u) << "a new shape does not show a hidden cursor";

  ASSERT_EQ(m.display->ddi().DxgkDdiSetPointerPosition(m.display->context(), &pos), STATUS_SUCCESS);
  auto shown = waitForCursorRequest(m, 2);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->type, 0x300u);
  EXPECT_EQ(shown->resource, a.CursorId());
  EXPECT_EQ(shown->x, 0u) << "clamped";
  EXPECT_EQ(shown->y, 10u);
  EXPECT_EQ(shown->hotX, 6u);
  EXPECT_EQ(shown->hotY, 4u);
  // The cursor is already visible, so a change of position alone goes out as type 0x301 rather
  // than 0x300.
  pos.X = 100;
  ASSERT_EQ(m.display->ddi().DxgkDdiSetPointerPosition(m.display->context(), &pos), STATUS_SUCCESS);
  auto moved = waitForCursorRequest(m, 3);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->type, 0x301u);
  EXPECT_EQ(moved->x, 100u);

  // Too large at full scale: refused, and the hardware cursor hidden.
  auto big = colour(px, 80, 80);
  EXPECT_EQ(m.display->ddi().DxgkDdiSetPointerShape(m.display->context(), &big), STATUS_UNSUCCESSFUL);
  auto hide = waitForCursorRequest(m, 4);
  ASSERT_TRUE(hide);
  EXPECT_EQ(hide->resource, 0u);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

TEST(SorvanCursor, HalfScaleAveragesBlocksOfAMonochromeArrow) {
  Machine m(kLoopback);
  m.kernel.registry()["HWCursor"] = RegistryValue::dword(1);
  m.kernel.registry()["HWCursorScale"] = RegistryValue::dword(50);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  // 32 x 32: AND mask then XOR mask. Row 0: columns 0-1 white (AND 0, XOR 1); row 1: column 0
  // white, column 1 transparent (AND 1, XOR 0); everything else transparent.
  std::vector<uint8_t> masks(4 * 64, 0);
  // The first 128 bytes are the AND mask, set to ones for transparency; the XOR mask behind it
  // stays zero.
  for (int r = 0; r < 32; ++r) std::memset(&masks[r * 4], 0xFF, 4);
  masks[0] = 0x3F;  // row 0: AND clear for columns 0-1
  masks[4] = 0x7F;  // row 1: AND clear for column 0
  masks[32 * 4] = 0xC0;
  masks[33 * 4] = 0x80;
  DXGKARG_SETPOINTERSHAPE s{};
  s.Flags.Monochrome = 1;
  s.Width = 32;
  // The height counts both masks, so a pointer of 32 rows is passed as 64.
  s.Height = 64;
  s.Pitch = 4;
  s.pPixels = masks.data();
  s.XHot = 10;
  s.YHot = 3;
  ASSERT_EQ(m.display->ddi().DxgkDdiSetPointerShape(m.display->context(), &s), STATUS_SUCCESS);
  // Three white pixels and one transparent in the first 2 x 2 block.
  EXPECT_EQ(m.adapter().CursorImage()[0], 0xBFBFBFBFu);
  // The next block is wholly transparent and averages to zero, while the first gives 3 * 255 / 4 =
  // 191, or 0xBF, in all four channels.
  EXPECT_EQ(m.adapter().CursorImage()[1], 0u);
  EXPECT_EQ(m.adapter().HotX(), 5u);
  // The hot spot is halved with the image and rounded down, so 3 becomes 1.
  EXPECT_EQ(m.adapter().HotY(), 1u);
  m.removeAndCheckClean();
}

}  // namespace
