/*
 * Checks how parts of a window picture that were hidden at drag start are tracked, painted over
 * and refreshed. A snapshot records the tainted rectangles, and repeated updates decide when fresh
 * content can be expected there. With a sequence number the update asks a callback what was
 * redrawn since; without one it waits for a settle time. Further tests cover the rectangle
 * arithmetic, the pixel painting, the choice of a fill colour and the timing log of a drag start.
 */
#include "vmm/seamless/CoherenceDragTaint.h"

#include <gtest/gtest.h>

#include <cstring>

namespace davoz {
namespace {

using Rect = VDisplayPCI::Rect;
using Rects = std::vector<Rect>;
using Taint = CoherenceDragTaint;

// Gives a fixed answer whatever sequence is asked for.
Taint::DirtySince answer(Rects rects, bool complete) {
  return [=](int64_t) { return std::make_pair(rects, complete); };
}

TEST(CoherenceDragTaint, TaintFromOccluders) {
  EXPECT_EQ(Taint::taint({0, 0, 100, 100}, {CGRect(200, 0, 10, 10)}), Rects{});
  // Edges are rounded outwards and clipped: 10.2 to 15.3 becomes 10 to 16, and the right edge
  // stops at 100. Both occluders then give the same rectangle, which is kept once.
  EXPECT_EQ(Taint::taint({0, 0, 100, 100}, {CGRect(90.5, 10.2, 20, 5.1), CGRect(90.5, 10.2, 30, 5.1)}),
            (Rects{{90, 10, 10, 6}}));
  Taint t(0.05);
  t.snapshot({0, 0, 100, 100}, {CGRect(200, 0, 10, 10)});
  EXPECT_FALSE(t.update(false, true, 10, true, 3, answer({}, true)));
}

TEST(CoherenceDragTaint, UpdateWithoutSequenceWaitsForSettle) {
  Taint t(0.05);
  t.snapshot({0, 0, 100, 100}, {CGRect(0, 0, 10, 10)});
  // While the second argument is false no waiting period begins, so the time counts from the next
  // call.
  EXPECT_TRUE(t.update(false, false, 1.0, true, std::nullopt, nullptr));
  EXPECT_EQ(t.clearSince(), std::nullopt);
  EXPECT_FALSE(t.update(false, true, 1.0, false, std::nullopt, nullptr));
  EXPECT_FALSE(t.update(false, true, 1.04, false, std::nullopt, nullptr));
  EXPECT_EQ(t.nextCheck(1.04), 1.05);
  EXPECT_FALSE(t.update(true, true, 1.045, false, std::nullopt, nullptr));  // restarts
  // The wait begun at 1.0 was discarded at 1.045, so 1.06 is too early although 1.05 has passed.
  EXPECT_FALSE(t.update(false, true, 1.06, false, std::nullopt, nullptr));
  EXPECT_TRUE(t.update(false, true, 1.11, false, std::nullopt, nullptr));
}

TEST(CoherenceDragTaint, UpdateWithSequenceNeedsCompleteCover) {
  Taint t(0.05);
  t.snapshot({0, 0, 100, 100}, {CGRect(0, 0, 10, 10)});
  int64_t asked = -1;
  auto incomplete = [&](int64_t seq) {
    asked = seq;
    return std::make_pair(Rects{{0, 0, 50, 50}}, false);
  };
  // The reported area covers the taint, but the answer is marked incomplete and therefore does not
  // count.
  EXPECT_FALSE(t.update(false, true, 1, false, 7, incomplete));
  EXPECT_EQ(asked, 7);
  EXPECT_FALSE(t.update(false, true, 100, false, 9, incomplete));
  EXPECT_EQ(asked, 7);  // the sequence of the start of the uncovered period
  // No amount of time replaces a complete answer; once the settle time is over, the next check is
  // simply 16 ms away.
  EXPECT_EQ(t.nextCheck(100), 100.016);
  EXPECT_FALSE(t.update(false, true, 100, false, 9, answer({{0, 0, 5, 10}}, true)));
  // Cover may be pieced together: two halves 5 pixels wide hide the 10 by 10 taint, while one
  // alone does not.
  EXPECT_TRUE(t.update(false, true, 100, false, 9, answer({{0, 0, 5, 10}, {5, 0, 5, 10}}, true)));
}

TEST(CoherenceDragTaint, Geometry) {
  EXPECT_FALSE(Taint::covered({}, {Rect{0, 0, 1, 1}}));
  EXPECT_TRUE(Taint::fastRefresh({1, 1, 5, 5}, {1, 1, 5, 5}, {0, 0, 5, 5}));
  EXPECT_FALSE(Taint::fastRefresh({0, 0, 5, 5}, {0, 0, 5, 5}, {0, 0, 5, 5}));
  Rect shown{100, 100, 300, 200};
  EXPECT_EQ(Taint::refreshRect(shown, {0, 0, 1, 1}, {}, {}, {0, 0, 300, 200}), shown);
  // The last rectangle is moved by the origin of the third: 50 + 60 = 110 and 60 + 50 = 110.
  EXPECT_EQ(Taint::refreshRect(shown, shown, {50, 60, 400, 300}, {0, 0, 400, 300}, {60, 50, 100, 100}),
            (Rect{110, 110, 100, 100}));
  // Here x runs from 350 to 450, past the shown right edge at 400. The result is empty rather than
  // clipped.
  EXPECT_EQ(Taint::refreshRect(shown, shown, {50, 60, 400, 300}, {0, 0, 400, 300}, {300, 50, 100, 100}),
            std::nullopt);
  EXPECT_EQ(Taint::maskWindow({10, 10, 5, 5}, {0, 0, 50, 50}, std::nullopt), (Rect{10, 10, 5, 5}));
  // Only the difference of the origins counts, 7 and -3; the sizes 50 and 60 play no part.
  EXPECT_EQ(Taint::maskWindow({10, 10, 5, 5}, {0, 0, 50, 50}, Rect{7, -3, 60, 60}), (Rect{17, 7, 5, 5}));
}

TEST(CoherenceDragTaint, PaintAndPaintFastGiveTheSamePixels) {
  struct Row {
    int64_t width, height, bytesPerRow;
    Rects rects;
  };
  const Row rows[] = {
      {40, 30, 160, {{-5, -5, 20, 10}, {30, 25, 50, 50}}},
      {40, 30, 160, {{0, 3, 40, 20}}},  // whole rows of a packed buffer
      {40, 30, 176, {{0, 3, 40, 20}, {1, 1, 0, 5}}},
      {0, 30, 160, {{0, 0, 10, 10}}},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> a(size_t(row.bytesPerRow * 30), 0x11), b = a;
    Taint::paint(a.data(), row.width, row.height, row.bytesPerRow, row.rects, 0x123456);
    Taint::paintFast(b.data(), row.width, row.height, row.bytesPerRow, row.rects, 0x123456);
    // Comparing whole buffers also covers the 16 padding bytes per row at a stride of 176, which
    // both versions must treat alike.
    EXPECT_EQ(a, b);
  }
  std::vector<uint8_t> buf(16 * 4, 0);
  Taint::paint(buf.data(), 4, 4, 16, {{1, 1, 1, 1}}, 0x123456);
  // Bytes are stored blue, green, red, alpha. Pixel (1, 1) starts at 1 * 16 + 1 * 4 = 20.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 20, buf.begin() + 24), (std::vector<uint8_t>{0x56, 0x34, 0x12, 0xFF}));
  EXPECT_EQ(buf[16], 0);
}

TEST(CoherenceDragTaint, DominantColourSamplesTheGrid) {
  const int64_t w = 48, h = 48;
  std::vector<uint8_t> buf(size_t(w * h * 4), 0);
  Taint::paint(buf.data(), w, h, w * 4, {{0, 0, w, h}}, 0x00FF00);
  Taint::paint(buf.data(), w, h, w * 4, {{0, 0, 20, h}}, 0xFF0000);  // columns 6 and 18 red
  // Sample columns 30 and 42 are green, so the counts are equal and green wins the tie.
  EXPECT_EQ(Taint::dominantColor(buf.data(), w, h, w * 4, {}), 0x00FF00u);
  EXPECT_EQ(Taint::dominantColor(buf.data(), w, h, w * 4, {{0, 0, 48, 48}}), std::nullopt);
  // Excluding the green columns leaves the red ones.
  EXPECT_EQ(Taint::dominantColor(buf.data(), w, h, w * 4, {{20, 0, 28, 48}}), 0xFF0000u);
  // Sampling starts at row and column 6, so a picture 6 pixels high or wide has no sample.
  EXPECT_EQ(Taint::dominantColor(buf.data(), w, 6, w * 4, {}), std::nullopt);
  EXPECT_EQ(Taint::dominantColor(buf.data(), 6, h, w * 4, {}), std::nullopt);
}

TEST(CoherenceDragStart, PrefetchUsable) {
  // An age of exactly the limit is accepted; a time later than now is not.
  EXPECT_TRUE(CoherenceDragStart::prefetchUsable(3, 10.0, 3, 10.5, 0.5));
  EXPECT_FALSE(CoherenceDragStart::prefetchUsable(3, 10.0, 3, 10.51, 0.5));
  EXPECT_FALSE(CoherenceDragStart::prefetchUsable(3, 10.6, 3, 10.5, 0.5));
  EXPECT_FALSE(CoherenceDragStart::prefetchUsable(4, 10.0, 3, 10.1, 0.5));
  EXPECT_FALSE(CoherenceDragStart::prefetchUsable(std::nullopt, 10.0, 3, 10.1, 0.5));
  EXPECT_FALSE(CoherenceDragStart::prefetchUsable(3, std::nullopt, 3, 10.1, 0.5));
}

TEST(CoherenceDragStart, TimelineReport) {
  using E = CoherenceDragStart::Timeline::Event;
  CoherenceDragStart::Timeline t(7, 100.0);
  EXPECT_FALSE(t.mark(E::move, 99.0));
  // The refused early mark did not use up the event. After a successful mark, later ones are
  // ignored.
  EXPECT_TRUE(t.mark(E::move, 100.0125));
  EXPECT_FALSE(t.mark(E::move, 100.02));
  EXPECT_TRUE(t.mark(E::ack, 100.04));
  EXPECT_EQ(t.report(), std::nullopt);
  EXPECT_TRUE(t.mark(E::commit, 100.0553));
  // Times are milliseconds since the start, and hostOnly is commit minus move: 55.3 - 12.5 = 42.8.
  // Without a move it counts from the start.
  EXPECT_EQ(t.report(), "drag start id=7 move=12.5 underlay=- ack=40.0 commit=55.3 hostOnly=42.8");
  EXPECT_EQ(t.report(), std::nullopt);
  CoherenceDragStart::Timeline u(1, 0);
  u.mark(E::commit, 0.02);
  EXPECT_EQ(u.report(), "drag start id=1 move=- underlay=- ack=- commit=20.0 hostOnly=20.0");
}

}  // namespace
}  // namespace davoz
