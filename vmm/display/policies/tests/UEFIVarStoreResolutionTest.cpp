/*
 * Checks the parser that turns a resolution text into a width and height, or into nothing when the
 * text is absent, malformed or out of range.
 */
#include <gtest/gtest.h>

#include "vmm/display/policies/UEFIVarStoreResolution.h"

namespace davoz {
namespace {

TEST(UEFIVarStoreResolution, ParseResolution) {
  using R = UEFIVarStore::Resolution;
  struct Case {
    std::optional<std::string> text;
    std::optional<R> expected;
  };
  // The text is trimmed at its ends and split at x or X, with empty pieces dropped, so "x640x480x"
  // passes. Exactly two numbers must remain, each with at most one plus sign and no inner space.
  // Width runs from 640 to 8192 and height from 480 to 8192, both ends included.
  const Case cases[] = {
      {" 1920X1080 ", R{1920, 1080}},
      {"1920xx1080", R{1920, 1080}},
      {"x640x480x", R{640, 480}},
      {"+800x+600", R{800, 600}},
      {"640x480", R{640, 480}},
      {"8192x8192", R{8192, 8192}},
      {"\t1024x768\n", R{1024, 768}},
      {"639x480", std::nullopt},
      {"1920x479", std::nullopt},
      {"8193x600", std::nullopt},
      {"9000x1000", std::nullopt},
      {"1920", std::nullopt},
      {"1920x1080x60", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"-800x600", std::nullopt},
      {"++800x600", std::nullopt},
      {"800 x600", std::nullopt},
      {"1920 x 1080", std::nullopt},
      {"99999999999x1080", std::nullopt},
      {"4294968096x600", std::nullopt},  // 2^32 + 800 must not wrap to 800
      {"0x1p3x600", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(UEFIVarStore::parseResolution(c.text), c.expected);
  }
}

}  // namespace
}  // namespace davoz
