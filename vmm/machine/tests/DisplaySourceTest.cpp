#include <gtest/gtest.h>

#include <vector>

#include "vmm/machine/DisplaySource.h"

namespace davoz {
namespace {

class TestSource : public DisplaySource {
 public:
  void deliver(const std::vector<uint8_t>& pixels, int w, int h) { deliverFrame(pixels, w, h); }
};

TEST(DisplaySource, FramesReachTheConnectedSinkOnly) {
  TestSource source;
  EXPECT_FALSE(source.frameSink());
  std::vector<uint8_t> frame(2 * 3 * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  source.deliver(frame, 2, 3);  // nothing connected: nothing happens

  int calls = 0;
  source.setFrameSink(FrameSink::calling([&](std::span<const uint8_t> px, int w, int h) {
    ++calls;
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.end()), frame);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
  }));
  source.deliver(frame, 2, 3);
  EXPECT_EQ(calls, 1);

  // A sink may be replaced from inside its own call (the source holds no lock then); the frame
  // in flight completes on the old sink, which stays alive until it returns.
  int replaced = 0;
  source.setFrameSink(FrameSink::calling([&](std::span<const uint8_t>, int, int) {
    source.setFrameSink(FrameSink::calling([&](std::span<const uint8_t>, int, int) { ++replaced; }));
  }));
  source.deliver(frame, 2, 3);
  source.deliver(frame, 2, 3);
  EXPECT_EQ(replaced, 1);

  source.setFrameSink(nullptr);
  source.deliver(frame, 2, 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(replaced, 1);
}

}  // namespace
}  // namespace davoz
