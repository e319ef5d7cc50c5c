/*
 * Checks the rules that turn a guest's cursor into one the Mac host shows. A guest kind name
 * becomes a Mac shape, and a shape becomes a descriptor: a system cursor, a frame resize cursor, a
 * drawn help arrow or a bitmap. Further tests cover bitmaps sent by size and bytes, their scaling
 * and hot spot, the policy for drawing or hiding, and the timing and decoding of animated frames.
 * Much of the input is deliberately out of range, because sizes, delays and frame data must be
 * bounded before use.
 */
#include "vmm/input/GuestCursorRules.h"

#include <gtest/gtest.h>

#include <limits>

#include "vmm/agent/Clipboard.h"

namespace davoz {
namespace {

using Shape = MacCursorShape;

TEST(HostCursorStyleTest, FromRawValue) {
  EXPECT_EQ(HostCursorStyles::fromRawValue("mac"), HostCursorStyle::mac);
  EXPECT_EQ(HostCursorStyles::fromRawValue("windows"), HostCursorStyle::windows);
  EXPECT_EQ(HostCursorStyles::fromRawValue("Windows"), std::nullopt);
}

TEST(MacCursorShapeTest, ForGuestTable) {
  // Rows stand in the order of the GuestCursorKind enumerators, because the loop casts the row
  // index to that type. A new kind needs its row at the same position. A nullopt row is a known
  // kind with no Mac shape.
  const std::pair<const char*, std::optional<Shape>> table[] = {
      {"arrow", Shape::arrow},
      {"ibeam", Shape::iBeam},
      {"wait", std::nullopt},
      {"cross", Shape::crosshair},
      {"uparrow", Shape::upArrow},
      {"sizenwse", Shape::resizeDiagonalNWSE},
      {"sizenesw", Shape::resizeDiagonalNESW},
      {"sizewe", Shape::resizeLeftRight},
      {"sizens", Shape::resizeUpDown},
      {"sizeall", Shape::openHand},
      {"no", Shape::operationNotAllowed},
      {"hand", Shape::pointingHand},
      {"appstarting", std::nullopt},
      {"help", Shape::helpArrow},
      {"pin", std::nullopt},
      {"person", std::nullopt},
  };
  // Must stop the test on a mismatch, since the loop indexes rawValues by table row.
  ASSERT_EQ(std::size(table), GuestCursorKinds::rawValues.size());
  for (size_t i = 0; i < std::size(table); ++i) {
    const auto& [kind, shape] = table[i];
    EXPECT_EQ(GuestCursorKinds::rawValues[i], kind);  // case order
    EXPECT_EQ(GuestCursorKinds::fromRawValue(kind), static_cast<GuestCursorKind>(i));
    EXPECT_EQ(MacCursorShapes::forGuest(std::string(kind), HostCursorStyle::mac), shape) << kind;
    // The windows style never yields a Mac shape, even for kinds that have one.
    EXPECT_EQ(MacCursorShapes::forGuest(std::string(kind), HostCursorStyle::windows),
              std::nullopt);
  }
  EXPECT_EQ(MacCursorShapes::forGuest("Arrow", HostCursorStyle::mac), std::nullopt);
  EXPECT_EQ(MacCursorShapes::forGuest("", HostCursorStyle::mac), std::nullopt);
  EXPECT_EQ(MacCursorShapes::forGuest(std::nullopt, HostCursorStyle::mac), std::nullopt);
}

TEST(MacCursorShapeTest, Descriptors) {
  const ArrowMetrics arrow{{20, 30}, {4, 3}};
  using N = SystemCursor::Name;
  const std::pair<Shape, CursorDescriptor> table[] = {
      {Shape::arrow, SystemCursor{N::arrow}},
      {Shape::iBeam, SystemCursor{N::iBeam}},
      {Shape::pointingHand, SystemCursor{N::pointingHand}},
      {Shape::crosshair, SystemCursor{N::crosshair}},
      {Shape::openHand, SystemCursor{N::openHand}},
      {Shape::operationNotAllowed, SystemCursor{N::operationNotAllowed}},
      {Shape::resizeLeftRight, FrameResizeCursor{FrameResizeCursor::Position(8)}},
      {Shape::resizeUpDown, FrameResizeCursor{FrameResizeCursor::Position(4)}},
      {Shape::resizeDiagonalNWSE, FrameResizeCursor{FrameResizeCursor::Position(12)}},
      {Shape::resizeDiagonalNESW, FrameResizeCursor{FrameResizeCursor::Position(6)}},
  };
  for (const auto& [shape, expected] : table)
    EXPECT_EQ(MacCursorShapes::descriptor(shape, arrow), expected) << int(shape);

  // Help arrow: 0.45·20 + 14 = 23 wide, max(30, 15 + 14) = 30 high; the arrow's hot spot.
  auto help = std::get<HelpArrowCursor>(MacCursorShapes::descriptor(Shape::helpArrow, arrow));
  EXPECT_EQ(help.size, (CGSize{23, 30}));
  // The disc starts at 0.45·20 = 9 across and 30 / 2 = 15 down. Being 13 wide it ends at 22 and
  // 28, one point inside the 23 and 29 that the size formula allows for.
  EXPECT_EQ(help.disc, CGRect(9, 15, 13, 13));
  EXPECT_EQ(help.hotSpot, (CGPoint{4, 3}));
  auto small = std::get<HelpArrowCursor>(
      MacCursorShapes::descriptor(Shape::helpArrow, ArrowMetrics{{10, 10}, {1, 1}}));
  // Here the disc sets the height: 0.45·10 + 14 = 18.5 wide, max(10, 5 + 14) = 19 high.
  EXPECT_EQ(small.size, (CGSize{18.5, 19}));
}

TEST(MacCursorShapeTest, UpArrowIsRasterisedFromItsPolygon) {
  const CursorDescriptor d =
      MacCursorShapes::descriptor(Shape::upArrow, ArrowMetrics{{20, 30}, {4, 3}});
  // Refers into d, so d has to be a named variable that outlives the pixel checks.
  const auto& up = std::get<BitmapCursor>(d);
  ASSERT_EQ(up.width, 12);
  ASSERT_EQ(up.height, 20);
  // The size checks are fatal because pixel() indexes the buffer without any bounds check.
  ASSERT_EQ(up.rgba.size(), 12u * 20 * 4);
  EXPECT_EQ(up.hotSpot, (CGPoint{6, 1}));
  EXPECT_EQ(&MacCursorShapes::upArrow(), &MacCursorShapes::upArrow());  // made once
  auto pixel = [&](int x, int y) {
    // Rows are packed without padding, four bytes a pixel: (5, 12) starts at (12·12 + 5)·4 = 596.
    const uint8_t* p = &up.rgba[(size_t(y) * 12 + x) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<uint8_t, 4> black{0, 0, 0, 255}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};
  EXPECT_EQ(pixel(5, 12), black);   // shaft
  EXPECT_EQ(pixel(6, 5), black);    // head
  // Column 3 has its centre at 3.5, one away from the edge at 4.5, and is still inked; column 2,
  // two away, is not. Columns 4 and 7 are not probed, as their centres lie exactly on the edges.
  EXPECT_EQ(pixel(3, 12), white);   // outer half of the stroke left of the shaft (edge 4.5)
  EXPECT_EQ(pixel(8, 12), white);   // and right of it (edge 7.5)
  EXPECT_EQ(pixel(5, 19), white);   // below the bottom edge at 18.5
  EXPECT_EQ(pixel(2, 12), clear);   // beside the shaft, beyond the stroke
  EXPECT_EQ(pixel(9, 12), clear);
  EXPECT_EQ(pixel(0, 0), clear);
  EXPECT_EQ(pixel(11, 19), clear);
  // The stroke reaches from just above the tip at 1.5 (row 1, row 0 stays clear) to below the
  // base (row 19).
  for (int y = 0; y < 20; ++y) {
    bool ink = false;
    for (int x = 0; x < 12; ++x) ink |= pixel(x, y)[3] != 0;
    EXPECT_EQ(ink, y > 0) << "row " << y;
  }
}

TEST(BitmapCursorTest, ChecksDimensionsBeforeAllocating) {
  std::vector<uint8_t> px(4 * 4 * 4, 7);
  auto ok = BitmapCursor::make(4, 4, {1, 2}, px.data(), px.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rgba, px);
  // The byte count must be exactly width · height · 4, here 64; 63 is refused.
  EXPECT_EQ(BitmapCursor::make(4, 4, {}, px.data(), px.size() - 1), std::nullopt);
  // Zero bytes do match 0 · 4 · 4, so only the check on the dimensions can refuse this.
  EXPECT_EQ(BitmapCursor::make(0, 4, {}, px.data(), 0), std::nullopt);
  // The byte count fits the claimed size but px holds just 64 bytes, so the refusal has to come
  // before any pixel is read.
  EXPECT_EQ(BitmapCursor::make(257, 1, {}, px.data(), 257 * 4), std::nullopt);
  // A huge claimed size is refused by its dimensions, not by a failed allocation.
  EXPECT_EQ(BitmapCursor::make(int64_t(1) << 40, 1 << 20, {}, px.data(), px.size()),
            std::nullopt);
  // -4 · -4 · 4 is 64 and equals the real byte count, so a check on the product alone would let
  // this through.
  EXPECT_EQ(BitmapCursor::make(-4, -4, {}, px.data(), px.size()), std::nullopt);
  EXPECT_TRUE(HostCursorGeometry::acceptsImage(256, 1));
  EXPECT_FALSE(HostCursorGeometry::acceptsImage(1, 257));
}

TEST(HostCursorGeometryTest, PointsPerGuestPixel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double fit, backing, expected;
  };
  // The ratio fit / backing is held to 0.5...4: 1/4 rises to 0.5 and 10/1 drops to 4. A zero or
  // NaN on either side gives 1.
  const Case cases[] = {{1, 2, 0.5}, {1, 4, 0.5}, {10, 1, 4}, {0, 2, 1},
                        {2, 0, 1},   {nan, 2, 1}, {2, nan, 1}, {3, 2, 1.5}};
  for (const auto& c : cases)
    EXPECT_EQ(HostCursorGeometry::pointsPerGuestPixel(c.fit, c.backing), c.expected)
        << c.fit << "/" << c.backing;
}

TEST(HostCursorGeometryTest, Layout) {
  // An empty image counts as 1 by 1, and the hot spot is clamped to the last pixel before scaling:
  // in the next case 40 becomes 31, and 31 · 0.5 = 15.5.
  EXPECT_EQ(HostCursorGeometry::layout(0, 0, 5, -3, 2), (CursorLayout{{2, 2}, {0, 0}}));
  EXPECT_EQ(HostCursorGeometry::layout(32, 32, 40, 31, 0.5),
            (CursorLayout{{16, 16}, {15.5, 15.5}}));
  EXPECT_EQ(HostCursorGeometry::layout(48, 24, 10, 5, 1.5), (CursorLayout{{72, 36}, {15, 7.5}}));
}

TEST(HostCursorPolicyTest, Decisions) {
  // One policy object is changed step by step, so each group of checks relies on the assignments
  // above it.
  HostCursorPolicy p;
  EXPECT_FALSE(p.drawsGuestCursor());
  EXPECT_FALSE(p.hidesSystemCursor());
  EXPECT_FALSE(p.showsBlank());
  p.captured = true;
  EXPECT_TRUE(p.hidesSystemCursor());
  p.requested = true;
  p.received = true;
  EXPECT_TRUE(p.drawsGuestCursor());
  // Capture alone hides the system cursor, but not once a guest cursor is both requested and
  // received.
  EXPECT_FALSE(p.hidesSystemCursor());
  EXPECT_FALSE(p.showsBlank());
  p.guestVisible = false;
  EXPECT_TRUE(p.showsBlank());
  p.disconnected();
  EXPECT_EQ(p, (HostCursorPolicy{false, false, true, true}));
  EXPECT_FALSE(p.drawsGuestCursor());
  // The capture survives a disconnect, so hiding takes over again.
  EXPECT_TRUE(p.hidesSystemCursor());
}

TEST(CursorAnimationTest, Make) {
  struct Case {
    int64_t count;
    std::optional<int64_t> ms;
    std::optional<CursorAnimation> expected;
  };
  // Fewer than two frames make no animation, and the count is capped at 64. Delays are held to
  // 16...2000 ms, while a missing, zero or negative one becomes 100 and not 16.
  const Case cases[] = {
      {1, 50, std::nullopt},        {0, 50, std::nullopt},
      {100, 5, {{64, 16}}},         {4, std::nullopt, {{4, 100}}},
      {4, 0, {{4, 100}}},           {4, 5000, {{4, 2000}}},
      {2, 16, {{2, 16}}},           {3, -7, {{3, 100}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CursorAnimation::make(c.count, c.ms), c.expected) << c.count;
  EXPECT_EQ(CursorAnimation::make(4, 100)->cycleMs(), 400);
}

TEST(CursorAnimationTest, FramesAndTicks) {
  const CursorAnimation a{4, 100};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The frame is the elapsed time divided by 100, rounded down, modulo 4. Negative, non-finite and
  // unrepresentably large times fall back to frame 0.
  const std::pair<double, int64_t> frames[] = {
      {0, 0}, {99.9, 0}, {100, 1}, {399.9, 3}, {400, 0}, {-5, 0}, {inf, 0}, {nan, 0},
      {1e300, 0}};
  for (auto [t, f] : frames) EXPECT_EQ(a.frame(t), f) << t;
  // 1e12 is a whole number of 400 ms cycles, which leaves 250 and so frame 2.
  EXPECT_EQ(a.frame(1e12 + 250), 2);
  EXPECT_EQ(a.msUntilNextFrame(250), 50);
  // Exactly on a frame boundary the wait is a full frame, never 0.
  EXPECT_EQ(a.msUntilNextFrame(300), 100);
  EXPECT_EQ(a.msUntilNextFrame(0), 100);
  EXPECT_EQ(a.msUntilNextFrame(-1), 100);
  EXPECT_EQ(a.msUntilNextFrame(nan), 100);
}

TEST(CursorAnimationTest, ShouldRunOnlyWhenEveryConditionHolds) {
  EXPECT_TRUE(CursorAnimation::shouldRun(true, true, true, false, true));
  for (int i = 0; i < 5; ++i) {
    // The fourth condition must be false, the others true; each pass flips a single one.
    bool v[5] = {true, true, true, false, true};
    v[i] = !v[i];
    EXPECT_FALSE(CursorAnimation::shouldRun(v[0], v[1], v[2], v[3], v[4])) << i;
  }
}

TEST(GuestCursorFramesTest, Decode) {
  const std::string a = Base64::encode({1, 2, 3}), b = Base64::encode({4, 5});
  EXPECT_EQ(GuestCursorFrames::decode(std::nullopt), std::nullopt);
  EXPECT_EQ(GuestCursorFrames::decode(std::vector<std::string>{}), std::nullopt);
  // One frame is no animation, so a list needs at least two.
  EXPECT_EQ(GuestCursorFrames::decode(std::vector<std::string>{a}), std::nullopt);
  auto two = GuestCursorFrames::decode(std::vector<std::string>{a, b});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5}}));

  std::vector<std::string> seventy(70, a);
  // Differs from the rest so that back() proves which frame was kept last.
  seventy[63] = b;
  seventy[64] = "not base64!";  // past the 64th frame: never looked at
  auto capped = GuestCursorFrames::decode(seventy);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 64u);
  EXPECT_EQ(capped->back(), (std::vector<uint8_t>{4, 5}));

  // One undecodable frame rejects the whole list; it is not skipped.
  for (std::string bad : {std::string(), std::string("AQID\n"), std::string("AQ*D"),
                          std::string("AQI"), std::string("====")})
    EXPECT_EQ(GuestCursorFrames::decode(std::vector<std::string>{a, bad}), std::nullopt)
        << bad;
}

TEST(GuestCursorFramesTest, RefusesOversizedFrames) {
  // The limit counts decoded bytes, not Base64 characters, and is inclusive.
  std::vector<uint8_t> largest(GuestCursorFrames::maxFrameBytes, 0xab);
  std::vector<uint8_t> tooLarge(GuestCursorFrames::maxFrameBytes + 1, 0xab);
  const std::string small = Base64::encode({1});
  auto ok = GuestCursorFrames::decode(std::vector<std::string>{small, Base64::encode(largest)});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[1].size(), GuestCursorFrames::maxFrameBytes);
  EXPECT_EQ(GuestCursorFrames::decode(std::vector<std::string>{small, Base64::encode(tooLarge)}),
            std::nullopt);
  // An enormous string is refused by its length alone, even when it is not valid Base64.
  std::string huge(4 << 20, 'A');
  EXPECT_EQ(GuestCursorFrames::decode(std::vector<std::string>{small, huge}), std::nullopt);
}

}  // namespace
}  // namespace davoz
