#include "vmm/display/vdisplay/OpaqueCopy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davoz {
namespace {

// Every variant the CPU runs, over widths around each vector step and tail, with pitches that are
// not multiples of the vector size and pointers off any vector alignment: the rectangle holds the
// source pixels with the fourth byte 255, and no byte around it changes.
TEST(OpaqueCopy, EveryVariantCopiesTheRectangleOpaqueAndNothingElse) {
  const auto variants = OpaqueCopy::available();
  ASSERT_FALSE(variants.empty());
  EXPECT_EQ(OpaqueCopy::best(), variants.back());
  for (size_t v = 0; v < variants.size(); ++v) {
    for (int width : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 39, 40, 63, 64, 65, 100}) {
      SCOPED_TRACE("variant " + std::to_string(v) + ", width " + std::to_string(width));
      constexpr int height = 3;
      const size_t srcPitch = size_t(width) * 4 + 12, dstPitch = size_t(width) * 4 + 36;
      constexpr size_t lead = 4;  // neither side starts on a 16- or 32-byte boundary
      std::vector<uint8_t> src(lead + srcPitch * height + 64);
      for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 3);
      std::vector<uint8_t> dst(lead + dstPitch * height + 64, 0xCC);
      variants[v](dst.data() + lead, dstPitch, src.data() + lead, srcPitch, width, height);

      std::vector<uint8_t> want(dst.size(), 0xCC);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          for (int b = 0; b < 4; ++b)
            want[lead + y * dstPitch + x * 4 + b] = b == 3 ? 255 : src[lead + y * srcPitch + x * 4 + b];
      ASSERT_EQ(dst, want);
    }
  }
}

TEST(OpaqueCopy, EmptyRectangleWritesNothing) {
  for (auto copy : OpaqueCopy::available()) {
    std::vector<uint8_t> src(256, 1), dst(256, 0xCC);
    copy(dst.data(), 64, src.data(), 64, 0, 4);
    copy(dst.data(), 64, src.data(), 64, 16, 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(256, 0xCC));
  }
}

}  // namespace
}  // namespace davoz
