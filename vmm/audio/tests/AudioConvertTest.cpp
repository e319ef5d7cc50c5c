/*
 * Checks the sample conversions, the resampler and the backlog policy as plain computations, with
 * no device, thread or clock. Expected values are mostly worked out by hand; the float rounding is
 * also compared with std::round. Resampler tests pass their expected samples through floatToInt16,
 * so they check positions and carried state rather than rounding. Calls on one resampler or policy
 * object depend on the calls before them, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "vmm/audio/AudioConvert.h"
#include "vmm/audio/LinearResampler.h"
#include "vmm/audio/OutputBacklogPolicy.h"

namespace davoz {
namespace {

// Full scale is symmetric: -1.0 gives -32767, and -32768 appears only for input below -1.0. The
// 2.5 and -2.5 cases pin halves to round away from zero.
TEST(AudioConvert, FloatToInt16ScalesBy32767RoundsAwayAndClamps) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {-1.5f, -32768},          {2.0f, 32767},
               {0.0f, 0},      {2.5f / 32767.0f, 3}, {-2.5f / 32767.0f, -3}, {0.5f / 32767.0f, 1}};
  for (const Case& c : cases) EXPECT_EQ(AudioConvert::floatToInt16(c.in), c.out) << c.in;
}

// The library-free rounding against std::round of the scaled float, over a spread of float bit
// patterns of both signs up to 2.0 and the values just below and above each half.
TEST(AudioConvert, FloatToInt16AgreesWithStdRound) {
  // Clamps before the cast, because converting an out-of-range float to int16_t is undefined.
  auto reference = [](float sample) -> int16_t {
    const float r = std::round(sample * 32767.0f);
    if (r >= 32767.0f) return 32767;
    if (r <= -32768.0f) return -32768;
    return static_cast<int16_t>(r);
  };
  // 0x40000000 is the bit pattern of 2.0f. The odd stride varies the low mantissa bits and tries
  // about 262,000 values per sign.
  for (uint32_t bits = 0; bits <= 0x4000'0000u; bits += 4099) {
    for (uint32_t sign : {0u, 0x8000'0000u}) {
      float f;
      const uint32_t b = bits | sign;
      std::memcpy(&f, &b, 4);
      ASSERT_EQ(AudioConvert::floatToInt16(f), reference(f)) << f;
    }
  }
  // The range reaches just past both clamps. The floats next to a half are where a rounding
  // shortcut would first go wrong.
  for (int k = -32769; k <= 32768; k += 97) {
    const float half = (float(k) + 0.5f) / 32767.0f;
    for (float f : {std::nextafter(half, -2.0f), half, std::nextafter(half, 2.0f)}) {
      ASSERT_EQ(AudioConvert::floatToInt16(f), reference(f)) << f;
    }
  }
  // Checked apart from the reference, whose cast would be undefined for NaN.
  EXPECT_EQ(AudioConvert::floatToInt16(std::nanf("")), 0);
}

TEST(AudioConvert, StereoToMonoTruncatesTowardZero) {
  // The pairs average -0.5, -1.5 and 32767: an arithmetic shift would give -1 and -2 for the first
  // two, and a 16-bit sum would overflow on the last.
  int16_t stereo[] = {1, -2, -3, 0, 32767, 32767};
  int16_t mono[3];
  AudioConvert::stereoToGuest(stereo, 3, 1, mono);
  EXPECT_EQ(mono[0], 0);
  EXPECT_EQ(mono[1], -1);
  EXPECT_EQ(mono[2], 32767);
}

TEST(AudioConvert, StereoToFourChannelsPadsWithZero) {
  int16_t stereo[] = {5, 6, 7, 8};
  // The 99 fill proves that the padding zeros are written, not merely left over.
  std::vector<int16_t> guest(8, 99);
  AudioConvert::stereoToGuest(stereo, 2, 4, guest.data());
  EXPECT_EQ(guest, (std::vector<int16_t>{5, 6, 0, 0, 7, 8, 0, 0}));
}

TEST(AudioConvert, GuestToStereoTakesTheFirstTwoChannelsOrDuplicatesMono) {
  std::vector<int16_t> six;
  for (int f = 0; f < 3; ++f) {
    // Each sample encodes its place: 21 is frame 2, channel 1.
    for (int c = 0; c < 6; ++c) six.push_back(int16_t(f * 10 + c));
  }
  int16_t out[6];
  AudioConvert::guestToStereo(six.data(), 3, 6, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{0, 1, 10, 11, 20, 21}));
  int16_t mono[] = {-7, 9};
  int16_t out2[4];
  AudioConvert::guestToStereo(mono, 2, 1, out2);
  EXPECT_EQ(std::vector<int16_t>(out2, out2 + 4), (std::vector<int16_t>{-7, -7, 9, 9}));
  // Two channels in place: nothing to do.
  int16_t same[] = {1, 2, 3, 4};
  AudioConvert::guestToStereo(same, 2, 2, same);
  EXPECT_EQ(same[3], 4);
}

TEST(LinearResampler, EqualRatesDelayByOneFrameAcrossBlocks) {
  LinearResampler r(48000, 48000);
  std::vector<float> in(8);
  for (int i = 0; i < 8; ++i) in[i] = float(i + 1) / 16.0f;
  int16_t out[2 * 16];
  // Frame 7 has no right neighbour yet, so only positions 0 to 6 come out. The position ends at
  // -1, and the next block yields -1 to 6, eight frames.
  EXPECT_EQ(r.process(in.data(), in.data(), 8, out, 16), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[2 * i], AudioConvert::floatToInt16(in[i]));
  std::vector<float> next(8);
  for (int i = 0; i < 8; ++i) next[i] = float(i + 9) / 16.0f;
  EXPECT_EQ(r.process(next.data(), next.data(), 8, out, 16), 8);
  // The first output of the second block is the last input of the first.
  EXPECT_EQ(out[0], AudioConvert::floatToInt16(in[7]));
  EXPECT_EQ(out[2 * 7], AudioConvert::floatToInt16(next[6]));
}

TEST(LinearResampler, EmptyBlocksAndZeroRoomLeaveTheStateRight) {
  LinearResampler r(48000, 48000);
  float in[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  int16_t out[8];
  // An empty block returns before any state changes.
  EXPECT_EQ(r.process(in, in, 0, out, 4), 0);
  EXPECT_EQ(r.pos(), 0.0);
  // No room: the block is skipped, pos falls by frames but not below -1, the tail is kept.
  EXPECT_EQ(r.process(in, in, 4, out, 0), 0);
  EXPECT_EQ(r.pos(), -1.0);
  float next[4] = {0.5f, 0.6f, 0.7f, 0.8f};
  EXPECT_EQ(r.process(next, next, 4, out, 4), 4);
  // Position -1 lands exactly on the carried tail, 0.4, although the skipped block produced no
  // output.
  EXPECT_EQ(out[0], AudioConvert::floatToInt16(0.4f));
}

TEST(LinearResampler, MonoMicrophoneAt44100GivesTheExpectedBlockCounts) {
  LinearResampler r(44100, 48000);
  std::vector<float> block(512, 0.25f);
  std::vector<int16_t> out(2 * 4096);
  int64_t counts[4];
  for (int64_t& c : counts) c = r.process(block.data(), block.data(), 512, out.data(), 4096);
  // Each output advances 0.91875 input frames. The first block needs 511 / 0.91875 = 556.2, so 557
  // outputs, and leaves the position at -0.25625. It then falls to -0.5125 and -0.76875, until the
  // fourth block has room for one more.
  EXPECT_EQ(std::vector<int64_t>(counts, counts + 4), (std::vector<int64_t>{557, 557, 557, 558}));
  EXPECT_EQ(out[0], out[1]);
}

TEST(OutputBacklogPolicy, SilenceDropTable) {
  struct Case {
    // Peak 32 still counts as silence and 33 does not. 1900 + 480 - 1920 drops 460; a backlog of
    // 3000 would ask for 1560 but is capped at the chunk's 480; 1000 + 480 stays under the limit.
    int64_t peak, backlog, frames, drop;
  } cases[] = {{32, 1900, 480, 460}, {33, 1900, 480, 0}, {0, 3000, 480, 480}, {0, 1000, 480, 0}};
  for (const Case& c : cases) {
    OutputBacklogPolicy p;
    EXPECT_EQ(p.plan(true, c.backlog, c.frames, c.peak, 5760).drop, c.drop) << c.peak << " " << c.backlog;
  }
}

TEST(OutputBacklogPolicy, AllowanceLastsThreeSecondsAfterTheConsumerIsReady) {
  OutputBacklogPolicy p;
  EXPECT_EQ(p.plan(false, 0, 480, 1000, 5760).limit, 144000);
  EXPECT_FALSE(p.framesSinceReady.has_value());
  // 300 chunks of 480 make exactly 144000 frames, still within the allowance; chunk 301 exceeds it
  // and gets the steady limit.
  for (int i = 1; i <= 300; ++i) ASSERT_EQ(p.plan(true, 0, 480, 1000, 5760).limit, 144000) << i;
  EXPECT_EQ(p.plan(true, 0, 480, 1000, 5760).limit, 5760);
  // A not-ready chunk restarts the count.
  EXPECT_EQ(p.plan(false, 0, 480, 1000, 2880).limit, 144000);
  // Counting starts over at 480 frames, so the full allowance applies again.
  EXPECT_EQ(p.plan(true, 0, 480, 1000, 2880).limit, 144000);
}

}  // namespace
}  // namespace davoz
