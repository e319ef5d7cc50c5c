/*
 * Checks that a display source hands a frame to the callback set at that moment and to no earlier
 * one. TestSource::deliver fetches the callback through onFrame and calls it on the spot, so the
 * counters can be read straight after each delivery.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vmm/display/DisplaySource.h"

namespace davoz {
namespace {

class TestSource : public DisplaySource {
 public:
  void deliver(const std::vector<uint8_t>& pixels, int w, int h) {
    // cb is a copy, so a callback that replaces itself does not destroy the function that is still
    // running.
    if (auto cb = onFrame()) cb(pixels, w, h);
  }
};

TEST(DisplaySource, FramesReachTheCurrentCallbackOnly) {
  TestSource source;
  EXPECT_FALSE(source.onFrame());
  std::vector<uint8_t> frame(2 * 3 * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  source.deliver(frame, 2, 3);  // nobody listening: nothing happens

  int calls = 0;
  source.setOnFrame([&](std::span<const uint8_t> px, int w, int h) {
    ++calls;
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.end()), frame);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
  });
  source.deliver(frame, 2, 3);
  EXPECT_EQ(calls, 1);

  // A callback may replace itself while it runs; the frame in flight still completes.
  int replaced = 0;
  source.setOnFrame([&](std::span<const uint8_t>, int, int) {
    source.setOnFrame([&](std::span<const uint8_t>, int, int) { ++replaced; });
  });
  // The first delivery runs the outer callback, which only swaps itself out; the second reaches
  // the inner one, hence a count of 1.
  source.deliver(frame, 2, 3);
  source.deliver(frame, 2, 3);
  EXPECT_EQ(replaced, 1);

  source.setOnFrame(nullptr);
  source.deliver(frame, 2, 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(replaced, 1);
}

}  // namespace
}  // namespace davoz
