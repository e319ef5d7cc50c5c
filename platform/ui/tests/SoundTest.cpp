/*
 * Checks that requested sounds are recorded in order, that names are matched exactly, and that the
 * samples of "Tink" form a short, decaying strike. The record of played sounds is static and
 * shared, so the fixture clears it before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/Sound.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;

class SoundTest : public uitest::UITest {
 protected:
  void SetUp() override {
    uitest::UITest::SetUp();
    NSSound::clearPlayed();
  }
};

TEST_F(SoundTest, EverySoundAskedForIsRecordedInOrder) {
  NSBeep();
  auto tink = NSSound::soundNamed("Tink");
  ASSERT_TRUE(tink);
  EXPECT_EQ(tink->name(), "Tink");
  EXPECT_TRUE(tink->play());
  NSBeep();
  EXPECT_EQ(NSSound::played(), (std::vector<std::string>{"beep", "Tink", "beep"}));
  NSSound::clearPlayed();
  EXPECT_TRUE(NSSound::played().empty());
}

TEST_F(SoundTest, ANameTheSystemHasNoSoundOfGivesNone) {
  // Differences in case, a trailing space or a file extension are not forgiven.
  for (const char* name : {"", "tink", "Tink ", "Glass.aiff"}) EXPECT_FALSE(NSSound::soundNamed(name)) << name;
}

TEST_F(SoundTest, TinkIsAShortAudibleStrikeThatDiesAway) {
  auto tink = NSSound::soundNamed("Tink");
  ASSERT_TRUE(tink);
  const auto& s = tink->samples();
  const double seconds = double(s.size()) / NSSound::sampleRate;
  EXPECT_GT(seconds, 0.05);
  EXPECT_LT(seconds, 0.5);
  // Root mean square over a span in seconds. The end is clamped to the sample count, and the
  // divisor is at least 1.
  auto rms = [&](double from, double to) {
    const size_t a = size_t(from * NSSound::sampleRate), b = std::min(s.size(), size_t(to * NSSound::sampleRate));
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(std::max<size_t>(1, b - a)));
  };
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.2f);
  EXPECT_LE(peak, 1.0f);
  // Loud at the strike, nearly silent at the end, and starting from silence (no click).
  EXPECT_GT(rms(0.002, 0.02), 0.1);
  // A strike level of 0.2 would require the last 10 ms to stay below 0.01.
  EXPECT_LT(rms(seconds - 0.01, seconds), rms(0.002, 0.02) / 20);
  EXPECT_LT(std::abs(s.front()), 0.01f);
}

}  // namespace
