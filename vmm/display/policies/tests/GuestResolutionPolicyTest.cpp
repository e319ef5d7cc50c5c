/*
 * Checks how a guest resolution is chosen from a view size, a scale and the limits of a display
 * device. AutoResolution turns a view straight into a guest size, whereas
 * GuestResolutionPolicy::target forms an ideal size, tests it against ModeLimits and, when it is
 * refused, falls back to a standard mode or the view at 1x. LogonResolution::pick instead walks
 * three candidate sizes in order of preference. The tests share no state, and most are tables that
 * hold inputs beside the expected result, so a changed limit or rounding rule shows up as a
 * failing row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vmm/display/policies/GuestResolutionPolicy.h"

namespace davoz {
namespace {

using GuestResolutionPolicy::Choice;
using GuestResolutionPolicy::ModeLimits;
using GuestResolutionPolicy::Size;
using Mode = SuspendDisplayState::Mode;

TEST(ModeLimits, VdisplayOffersItsTwentyOneModes) {
  const auto& v = ModeLimits::vdisplay();
  EXPECT_EQ(v.maxWidth, 8192);
  EXPECT_EQ(v.maxHeight, 8192);
  EXPECT_EQ(v.maxBytes, 0x7800000);
  // The vectors are compared element by element, so the order of the modes is fixed along with
  // their values.
  const std::vector<Size> expected = {
      {1024, 768},  {1280, 720},  {1280, 800},  {1280, 1024}, {1366, 768},  {1440, 900},
      {1600, 900},  {1600, 1200}, {1680, 1050}, {1920, 1080}, {1920, 1200}, {2048, 1152},
      {2560, 1440}, {2560, 1600}, {2880, 1800}, {3008, 1692}, {3200, 1800}, {3840, 2160},
      {3840, 2400}, {4096, 2304}, {5120, 2880}};
  EXPECT_EQ(v.standardModes, expected);
  // A standard mode beyond the device's own limits could not be chosen, so the list must agree
  // with offers.
  for (const Size& m : v.standardModes) EXPECT_TRUE(v.offers(m)) << m.width << "x" << m.height;
}

// The limits are inclusive: 8192 x 3840 x 4 is exactly 125,829,120 bytes and passes. A size must
// clear the minimum of 320 x 200, both side limits and the byte limit; 8000 x 4000 is within both
// sides but needs 128,000,000 bytes.
TEST(ModeLimits, Offers) {
  const auto& v = ModeLimits::vdisplay();
  struct Case {
    Size size;
    bool offered;
  };
  const Case cases[] = {
      {{320, 200}, true},   {{319, 200}, false},   {{320, 199}, false},
      {{8192, 3840}, true}, {{8192, 3841}, false},  // 8192 x 3841 x 4 > 125,829,120
      {{8193, 100}, false}, {{8000, 4000}, false}, {{100, 8193}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(v.offers(c.size), c.offered) << c.size.width << "x" << c.size.height;
}

TEST(AutoResolution, Target) {
  struct Case {
    CGSize view;
    double backing;
    bool retina;
    std::optional<Size> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Width is rounded down to a multiple of 8 and height to an even number, so 1023.9 x 767.9 at 1x
  // gives 1016 x 766. The result is held between 640 x 480 and 16384 x 16384: 100 x 100 at 2x
  // would be 200 x 200 and is raised. A view that is zero, negative, NaN or enormous gives
  // nothing, but a NaN backing merely counts as 1. Without retina the backing is ignored.
  const Case cases[] = {
      {{1000.9, 700.5}, 2, true, Size(2000, 1400)},
      {{1000.9, 700.5}, 2, false, Size(1000, 700)},
      {{100, 100}, 2, true, Size(640, 480)},
      {{10000, 10000}, 2, true, Size(16384, 16384)},
      {{0, 100}, 2, true, std::nullopt},
      {{100, -1}, 2, true, std::nullopt},
      {{nan, 100}, 2, true, std::nullopt},
      {{1e12, 100}, 2, true, std::nullopt},  // too large to measure
      {{1001, 701}, nan, true, Size(1000, 700)},
      {{1023.9, 767.9}, 1, true, Size(1016, 766)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.view.width << "x" << c.view.height << "@" << c.backing);
    EXPECT_EQ(AutoResolution::target(c.view, c.backing, c.retina), c.expected);
  }
}

// The explicit full-screen scale counts in full mode alone: actual keeps the preset's 1.5 although
// two is passed, and fit stays at 1.0. With automatic, full mode goes back to the preset.
TEST(GuestResolutionPolicy, ScaleOfEachMode) {
  const DisplayQuality balanced = DisplayQuality::balanced;
  EXPECT_EQ(GuestResolutionPolicy::scale(Mode::actual, balanced, 2, FullScreenScale::two), 1.5);
  EXPECT_EQ(GuestResolutionPolicy::scale(Mode::fit, balanced, 2, FullScreenScale::two), 1.0);
  EXPECT_EQ(GuestResolutionPolicy::scale(Mode::full, balanced, 2, FullScreenScale::two), 2.0);
  EXPECT_EQ(GuestResolutionPolicy::scale(Mode::full, balanced, 2, FullScreenScale::automatic), 1.5);
}

TEST(GuestResolutionPolicy, Target) {
  const auto v = std::optional<ModeLimits>(ModeLimits::vdisplay());
  const DisplayQuality quality = DisplayQuality::quality;
  struct Case {
    const char* name;
    Mode mode;
    CGSize view;
    double backing;
    DisplayQuality q;
    FullScreenScale fs;
    std::optional<ModeLimits> limits;
    std::optional<Choice> expected;
  };
  // A Choice holds width, height, scale and the ideal size. When the ideal is refused, the
  // candidate with more pixels wins. For a 4000 x 2000 view, 5120 x 2880 (14,745,600 pixels) beats
  // the 1x size (8,000,000), and its scale is min(5120/4000, 2880/2000) = 1.28, cut down to the
  // quarter step 1.25. For 6000 x 3000 the 1x size has 18,000,000 pixels and beats every standard
  // mode.
  const Case cases[] = {
      {"ideal fits",
       Mode::actual,
       {1440, 900},
       2,
       quality,
       FullScreenScale::automatic,
       v,
       Choice{2880, 1800, 2.0, {2880, 1800}}},
      {"fit ignores the preset",
       Mode::fit,
       {1440, 900},
       2,
       DisplayQuality::performance,
       FullScreenScale::two,
       v,
       Choice{1440, 900, 1.0, {1440, 900}}},
      {"no limits",
       Mode::full,
       {4000, 2000},
       2,
       quality,
       FullScreenScale::automatic,
       std::nullopt,
       Choice{8000, 4000, 2.0, {8000, 4000}}},
      {"too many bytes: largest standard mode",
       Mode::full,
       {4000, 2000},
       2,
       quality,
       FullScreenScale::automatic,
       v,
       Choice{5120, 2880, 1.25, {8000, 4000}}},
      {"too wide: the 1x size",
       Mode::full,
       {6000, 3000},
       2,
       quality,
       FullScreenScale::two,
       v,
       Choice{6000, 3000, 1.0, {12000, 6000}}},
      {"view unmeasurable",
       Mode::full,
       {0, 3000},
       2,
       quality,
       FullScreenScale::two,
       v,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GuestResolutionPolicy::target(c.mode, c.view, c.backing, c.q, c.fs, c.limits);
    EXPECT_EQ(got, c.expected);
    if (got) {
      // fallback() is tied to the sizes, not to the scale: it is true exactly when the chosen size
      // differs from the ideal.
      EXPECT_EQ(got->fallback(), got->ideal != Size(got->width, got->height));
    }
  }
  auto fb = GuestResolutionPolicy::target(Mode::full, {4000, 2000}, 2, quality,
                                          FullScreenScale::automatic, v);
  ASSERT_TRUE(fb);
  EXPECT_TRUE(fb->fallback());
}

TEST(GuestResolutionPolicy, EqualPixelCountsPreferTheWiderThenTheFirst) {
  // 1920x1200 and 2304x1000 have 2,304,000 pixels each; the ideal is too large for the limits
  // and the 1x size is too small to compete.
  ModeLimits limits{2400, 2400, int64_t(2304000) * 4, {{1920, 1200}, {2304, 1000}}};
  auto c = GuestResolutionPolicy::target(Mode::actual, {1200, 800}, 2, DisplayQuality::quality,
                                         FullScreenScale::automatic, limits);
  ASSERT_TRUE(c);
  // The winner is second in the list, so list order alone would have picked the other mode.
  EXPECT_EQ(Size(c->width, c->height), Size(2304, 1000));
  // floor(min(1000/800, 2304/1200) x 4) / 4 = 1.25
  EXPECT_EQ(c->scale, 1.25);

  // 1600x1440 has 2,304,000 pixels too but is narrower, so it loses although it comes last; a
  // repeated entry does no harm.
  limits.standardModes = {{1920, 1200}, {1920, 1200}, {1600, 1440}};
  c = GuestResolutionPolicy::target(Mode::actual, {1200, 800}, 2, DisplayQuality::quality,
                                    FullScreenScale::automatic, limits);
  ASSERT_TRUE(c);
  EXPECT_EQ(Size(c->width, c->height), Size(1920, 1200));
}

// Standard modes are not exempt from the limits: 1024 x 768 is refused by a 400 x 300 device just
// as the 1000 x 800 view is, which leaves no candidate.
TEST(GuestResolutionPolicy, NoCandidateGivesNothing) {
  ModeLimits tiny{400, 300, 400 * 300 * 4, {{1024, 768}}};
  EXPECT_FALSE(GuestResolutionPolicy::target(Mode::actual, {1000, 800}, 1, DisplayQuality::quality,
                                             FullScreenScale::automatic, tiny));
}

// The order is last, configured, window, and a value that is out of range is passed over instead
// of ending the search. The configured text has a tighter range than the other two: "9000x1000" is
// refused, while a window 16384 wide is accepted. When no value passes, the result is empty.
TEST(LogonResolution, Pick) {
  struct Case {
    std::optional<Size> last;
    std::optional<std::string> configured;
    std::optional<Size> window;
    std::optional<Size> expected;
  };
  const Case cases[] = {
      {Size(1600, 900), "1920x1080", Size(800, 600), Size(1600, 900)},
      {Size(300, 600), "1920x1080", Size(800, 600), Size(1920, 1080)},
      {Size(300, 600), "9000x1000", Size(800, 600), Size(800, 600)},
      {std::nullopt, std::nullopt, Size(16384, 200), Size(16384, 200)},
      {Size(16385, 900), std::nullopt, Size(320, 199), std::nullopt},
      {std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogonResolution::pick(c.last, c.configured, c.window), c.expected);
}

}  // namespace
}  // namespace davoz
