/*
 * Checks the quality presets and the full-screen scale that can override them. Both types turn
 * user text into a setting, then a setting and a backing factor into a guest scale. The two
 * parsers differ in what they accept and in how they report failure, so their tables should be
 * read side by side. The final test joins both types, where agentDpi decides whether the guest
 * should be told a DPI at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vmm/display/policies/DisplayQuality.h"
#include "vmm/display/policies/tests/NonFinite.h"

namespace davoz {
namespace {

using policytest::kInf;
using policytest::kNaN;

// Each raw value must survive the round trip, since a stored setting is read back by it. Other
// case and the Turkish alias are refused here, although parse accepts them.
TEST(DisplayQuality, RawValuesAreExact) {
  for (auto c : DisplayQuality::allCases)
    EXPECT_EQ(DisplayQuality::fromRawValue(DisplayQuality(c).rawValue()), c);
  EXPECT_FALSE(DisplayQuality::fromRawValue("Quality"));
  EXPECT_FALSE(DisplayQuality::fromRawValue("dengeli"));
}

TEST(DisplayQuality, Parse) {
  struct Case {
    std::optional<std::string> text;
    DisplayQuality expected;
  };
  // Unknown or absent text gives quality instead of an error. Spaces and tabs are trimmed but a
  // newline is not, so "performance\n" is unknown. A decimal comma is not understood here, unlike
  // in FullScreenScale::parse.
  const Case cases[] = {
      {std::nullopt, DisplayQuality::quality},  {"", DisplayQuality::quality},
      {"  Dengeli ", DisplayQuality::balanced}, {"\tbalanced", DisplayQuality::balanced},
      {"0.75", DisplayQuality::balanced},       {"0,75", DisplayQuality::quality},
      {"PERF", DisplayQuality::performance},    {"performans", DisplayQuality::performance},
      {"0.5", DisplayQuality::performance},     {"performance\n", DisplayQuality::quality},
      {"fast", DisplayQuality::quality},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(DisplayQuality::parse(c.text), c.expected);
  }
}

TEST(DisplayQuality, ParseFlag) {
  for (const char* on : {"1", "true", " ON ", "Yes", "EVET"})
    EXPECT_TRUE(DisplayQuality::parseFlag(on)) << on;
  // The list of accepted words is closed: "2" and "y" read as off, and a trailing newline again
  // spoils a match.
  for (const char* off : {"", "0", "no", "2", "y", "true\n"})
    EXPECT_FALSE(DisplayQuality::parseFlag(off)) << off;
  EXPECT_FALSE(DisplayQuality::parseFlag(std::nullopt));
}

TEST(DisplayQuality, GuestScale) {
  struct Case {
    DisplayQuality q;
    double backing, expected;
  };
  // Balanced takes three quarters of the backing, rounded to quarter steps: 1.5 x 0.75 = 1.125
  // becomes 1.25. No result falls below 1, and a backing that is zero, negative or not finite
  // counts as 1.
  const Case cases[] = {
      {DisplayQuality::quality, 2, 2.0},
      {DisplayQuality::balanced, 2, 1.5},
      {DisplayQuality::performance, 2, 1.0},
      {DisplayQuality::quality, 1, 1.0},
      {DisplayQuality::balanced, 1, 1.0},
      {DisplayQuality::performance, 1, 1.0},
      {DisplayQuality::balanced, 3, 2.25},
      {DisplayQuality::balanced, 1.5, 1.25},  // 1.125 -> 1.25
      {DisplayQuality::quality, 0, 1.0},
      {DisplayQuality::quality, -1, 1.0},
      {DisplayQuality::quality, kInf, 1.0},
      {DisplayQuality::quality, kNaN, 1.0},
      {DisplayQuality::quality, 0.5, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << DisplayQuality(c.q).rawValue() << " @" << c.backing);
    EXPECT_DOUBLE_EQ(DisplayQuality(c.q).guestScale(c.backing), c.expected);
  }
}

TEST(DisplayQuality, DpiPercent) {
  struct Case {
    double scale;
    int expected;
  };
  // Percentages go to the nearest step of 25 and stay within 100 to 400: 130 becomes 125, and
  // 112.5 becomes 125. Infinity is invalid and gives 100, while 1e300 is finite and gives 400, so
  // the limit has to apply before the conversion to int.
  const Case cases[] = {{1.5, 150},   {2.0, 200}, {1.3, 125}, {0.9, 100},  {5.0, 400},  {kNaN, 100},
                        {1.125, 125}, {0, 100},   {-2, 100},  {kInf, 100}, {1e300, 400}};
  for (const auto& c : cases) EXPECT_EQ(DisplayQuality::dpiPercent(c.scale), c.expected) << c.scale;
}

// Effects are reduced when the flag asks for it, even at full quality, or when the preset is
// performance.
TEST(DisplayQuality, ReducesEffects) {
  EXPECT_TRUE(DisplayQuality(DisplayQuality::quality).reducesEffects(true));
  EXPECT_FALSE(DisplayQuality(DisplayQuality::balanced).reducesEffects(false));
  EXPECT_TRUE(DisplayQuality(DisplayQuality::performance).reducesEffects(false));
}

TEST(FullScreenScale, RawValuesKeysAndFixedScales) {
  for (auto c : FullScreenScale::allCases)
    EXPECT_EQ(FullScreenScale::fromRawValue(FullScreenScale(c).rawValue()), c);
  EXPECT_FALSE(FullScreenScale::fromRawValue("1.0"));
  EXPECT_EQ(FullScreenScale::defaultsKey("/Users/a/Win.vm"),
            "pivla.fullScreenScale./Users/a/Win.vm");
  // Automatic has no fixed scale; callers must take the empty optional as a sign to derive one
  // from the quality.
  EXPECT_EQ(FullScreenScale(FullScreenScale::automatic).fixed(), std::nullopt);
  EXPECT_EQ(FullScreenScale(FullScreenScale::oneAndHalf).fixed(), 1.5);
}

TEST(FullScreenScale, Parse) {
  struct Case {
    std::optional<std::string> text;
    std::optional<FullScreenScale> expected;
  };
  // Space and case are ignored, a comma works as a decimal point, and one final "x" is dropped, so
  // "200x" is accepted but "2xx" is not. Failure gives nullopt rather than a default, which lets
  // resolve go on to its next source.
  const Case cases[] = {
      {" 1,5X ", FullScreenScale::oneAndHalf},
      {"150%", std::nullopt},
      {"xx", std::nullopt},
      {"x", std::nullopt},
      {"Retina", FullScreenScale::two},
      {"kalite", FullScreenScale::automatic},
      {"otomatik", FullScreenScale::automatic},
      {"AUTO", FullScreenScale::automatic},
      {"1", FullScreenScale::one},
      {"1.0x", FullScreenScale::one},
      {"100", FullScreenScale::one},
      {"150", FullScreenScale::oneAndHalf},
      {"2,0", FullScreenScale::two},
      {"200x", FullScreenScale::two},
      {"2xx", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(FullScreenScale::parse(c.text), c.expected);
  }
}

TEST(FullScreenScale, ResolvePrefersEnvironmentThenStoredSetting) {
  using R = FullScreenScale::Resolved;
  EXPECT_EQ(FullScreenScale::resolve("1.5", "2"), (R{FullScreenScale::oneAndHalf, "env"}));
  // Text that cannot be parsed counts as absent, so "bogus" does not hide the stored "2". The
  // second field names the source that won.
  EXPECT_EQ(FullScreenScale::resolve("bogus", "2"), (R{FullScreenScale::two, "ayar"}));
  EXPECT_EQ(FullScreenScale::resolve(std::nullopt, std::nullopt),
            (R{FullScreenScale::automatic, "varsayılan"}));
  EXPECT_EQ(FullScreenScale::resolve("", "nope"), (R{FullScreenScale::automatic, "varsayılan"}));
}

TEST(FullScreenScale, GuestScaleAndAgentDpi) {
  const FullScreenScale automatic = FullScreenScale::automatic, two = FullScreenScale::two;
  const DisplayQuality quality = DisplayQuality::quality, balanced = DisplayQuality::balanced;
  // A fixed scale ignores both the preset and the backing. Automatic hands over to the preset,
  // giving 2 x 0.75 = 1.5.
  EXPECT_EQ(two.guestScale(balanced, 1), 2.0);
  EXPECT_EQ(automatic.guestScale(balanced, 2), 1.5);

  struct Case {
    bool fullScreen;
    FullScreenScale setting;
    DisplayQuality q;
    double scale, backing;
    std::optional<int> expected;
  };
  // A fixed setting matters only in full screen. There quality needs no DPI if the scale already
  // matches the backing, with a small tolerance: 1.505 against 1.5 counts as equal. A scale of 2.0
  // on a backing of 1 does need 200.
  const Case cases[] = {
      {true, two, quality, 2.0, 2, std::nullopt},  // already at the screen's scale
      {true, two, quality, 2.0, 1, 200},
      {false, two, quality, 2.0, 1, std::nullopt},
      {true, automatic, quality, 2.0, 1, std::nullopt},
      {false, automatic, balanced, 1.5, 2, 150},  // presets below quality set the DPI anyway
      {true, two, DisplayQuality::performance, 1.0, 2, 100},
      {true, FullScreenScale::oneAndHalf, quality, 1.505, 1.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fullScreen << " " << c.setting.rawValue() << " "
                                    << c.q.rawValue() << " " << c.scale << "@" << c.backing);
    EXPECT_EQ(FullScreenScale::agentDpi(c.fullScreen, c.setting, c.q, c.scale, c.backing),
              c.expected);
  }
}

}  // namespace
}  // namespace davoz
