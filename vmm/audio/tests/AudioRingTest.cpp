/*
 * Pins down the frame arithmetic of AudioRing: what a full ring refuses, what trim drops, when
 * playback may start and which counters survive a reset. The tests write numbered frames and check
 * which numbers come back, so losses and reordering are visible. Sizes and results are in stereo
 * frames, while the vectors hold two samples for each.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "vmm/audio/AudioRing.h"

namespace davoz {
namespace {

// Both channels of frame i hold first + i, so out[2 * k] tells which frame was read at position k.
std::vector<int16_t> frames(int n, int16_t first = 1) {
  std::vector<int16_t> v(2 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[2 * i] = v[2 * i + 1] = static_cast<int16_t>(first + i);
  return v;
}

// Six frames leave room for four of the next ten: 100 to 103 are kept at positions 6 to 9, and the
// other six count as overrun.
TEST(AudioRing, AFullRingKeepsTheFirstFramesAndCountsTheRest) {
  AudioRing ring(10, 2);
  ring.write(frames(6).data(), 6);
  EXPECT_EQ(ring.write(frames(10, 100).data(), 10), 4);
  EXPECT_EQ(ring.overrunFrames(), 6);
  std::vector<int16_t> out(20);
  ASSERT_EQ(ring.read(out.data(), 10), 10);
  EXPECT_EQ(out[12], 100);
  EXPECT_EQ(out[18], 103);
}

// Trimming 8 frames to 5 drops 1, 2 and 3, so the next read gives 4. A negative limit acts like 0
// and drops the remaining four; dropped frames count as overrun, 3 + 4 = 7.
TEST(AudioRing, TrimDropsTheOldestAndANegativeLimitEmpties) {
  AudioRing ring(16, 2);
  ring.write(frames(8).data(), 8);
  EXPECT_EQ(ring.trim(8), 0);
  EXPECT_EQ(ring.trim(5), 3);
  std::vector<int16_t> out(2);
  ring.read(out.data(), 1);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(ring.trim(-5), 4);
  EXPECT_EQ(ring.availableFrames(), 0);
  EXPECT_EQ(ring.overrunFrames(), 7);
}

// A read that is refused for lack of priming still fills the buffer with zeros and marks the
// consumer ready, but adds no underrun. Only the short read of a primed ring does: 256 - 100 =
// 156.
TEST(AudioRing, PlaybackWaitsForPrimingThenUnprimesOnAShortRead) {
  AudioRing ring(2000, 2);
  std::vector<int16_t> out(2 * 256, 7);
  EXPECT_EQ(ring.readForPlayback(out.data(), 256, 960), 0);
  EXPECT_TRUE(ring.consumerReady());
  EXPECT_EQ(out[0], 0);
  ring.write(frames(959).data(), 959);
  EXPECT_EQ(ring.readForPlayback(out.data(), 256, 960), 0);
  EXPECT_EQ(ring.underrunFrames(), 0);
  ring.write(frames(1, 960).data(), 1);
  // Primed: drain down to 100 frames, then a short read.
  std::vector<int16_t> big(2 * 860);
  EXPECT_EQ(ring.readForPlayback(big.data(), 860, 960), 860);
  std::fill(out.begin(), out.end(), 7);
  EXPECT_EQ(ring.readForPlayback(out.data(), 256, 960), 100);
  EXPECT_EQ(out[2 * 99], 960);
  EXPECT_EQ(out[2 * 100], 0);
  EXPECT_EQ(out[2 * 255 + 1], 0);
  EXPECT_EQ(ring.underrunFrames(), 156);
  ring.write(frames(500).data(), 500);
  EXPECT_EQ(ring.readForPlayback(out.data(), 256, 960), 0) << "waits for 960 again";
}

// The threshold is capped at the capacity; otherwise a ring of 100 frames could never reach 960
// and would stay silent.
TEST(AudioRing, ARingSmallerThanThePrimeNeedsToBeFull) {
  AudioRing ring(100, 2);
  std::vector<int16_t> out(2 * 50);
  ring.write(frames(99).data(), 99);
  EXPECT_EQ(ring.readForPlayback(out.data(), 50, 960), 0);
  ring.write(frames(1).data(), 1);
  EXPECT_EQ(ring.readForPlayback(out.data(), 50, 960), 50);
}

// This read has no threshold: 100 frames come out of a ring that was never primed, and the missing
// 156 count as underrun.
TEST(AudioRing, PaddedReadZeroFillsAndKeepsPriming) {
  AudioRing ring(1000, 2);
  ring.write(frames(100).data(), 100);
  std::vector<int16_t> out(2 * 256, 7);
  EXPECT_EQ(ring.readPadded(out.data(), 256), 100);
  EXPECT_EQ(out[2 * 100], 0);
  EXPECT_EQ(out[2 * 255 + 1], 0);
  EXPECT_EQ(ring.underrunFrames(), 156);
}

// After 7 written and 6 read, the next 8 fill the last three slots and the first five. takeStats
// clears the peak but keeps the totals.
TEST(AudioRing, WrapKeepsOrderAndStatsAndResetKeepCounters) {
  AudioRing ring(10, 2);
  std::vector<int16_t> out(2 * 10);
  ring.write(frames(7).data(), 7);
  ring.read(out.data(), 6);
  ring.write(frames(8, -20).data(), 8);  // crosses the end
  ASSERT_EQ(ring.read(out.data(), 9), 9);
  EXPECT_EQ(out[0], 7);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(out[2 * i], -20 + i - 1);
  AudioRing::Stats s = ring.takeStats();
  EXPECT_EQ(s.writtenFrames, 15);
  EXPECT_EQ(s.readFrames, 15);
  EXPECT_EQ(s.peak, 20);
  AudioRing::Stats again = ring.takeStats();
  EXPECT_EQ(again.peak, 0);
  EXPECT_EQ(again.writtenFrames, 15);
  // The magnitude of -32768 does not fit in int16_t, so the peak needs a wider type. The playback
  // read returns nothing but marks the consumer ready, which gives reset() a flag to clear; the
  // dropped frame is not counted as read.
  int16_t loud[2] = {-32768, 0};
  ring.write(loud, 1);
  ring.readForPlayback(out.data(), 5, 960);
  ring.reset();
  EXPECT_FALSE(ring.consumerReady());
  EXPECT_EQ(ring.availableFrames(), 0);
  s = ring.takeStats();
  EXPECT_EQ(s.peak, 32768);
  EXPECT_EQ(s.writtenFrames, 16);
  EXPECT_EQ(s.readFrames, 15);
}

}  // namespace
}  // namespace davoz
