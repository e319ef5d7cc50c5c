/*
 * Checks parseSize against a table of texts: a usable size comes back as given, and the malformed
 * or out-of-range ones yield 1920x1200 instead of an error.
 */
#include <gtest/gtest.h>

#include "vmm/assembly/UEFIDisplayMode.h"

namespace davoz {
namespace {

using UEFIDisplayModes::Size;

TEST(UEFIDisplayModeTest, SizeTable) {
  struct Case {
    const char* text;
    Size want;
  };
  // An upper-case X and a doubled x still parse. A side of 16384 is accepted, while 0 and 20000
  // are not.
  const Case cases[] = {
      {"2560X1440", {2560, 1440}}, {"1920xx1080", {1920, 1080}}, {"1x16384", {1, 16384}},
      {"0x1080", {1920, 1200}},    {"20000x100", {1920, 1200}},  {"1920x1080x2", {1920, 1200}},
      {" 1920x1080", {1920, 1200}}, {"abcxdef", {1920, 1200}},   {"", {1920, 1200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UEFIDisplayModes::parseSize(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace davoz
