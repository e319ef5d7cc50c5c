#pragma once
// The picture the display demo puts in its surface, shared with the test that checks the
// screenshot.
#include <cstdint>

namespace uitest {
constexpr int kDemoSurfaceWidth = 160;
constexpr int kDemoSurfaceHeight = 120;
// BGRX as a little-endian word: 0xXXRRGGBB.
inline uint32_t demoPixel(int x, int y) {
  return 0xff000000u | uint32_t((x * 5) & 0xff) << 16 | uint32_t((y * 7) & 0xff) << 8 |
         uint32_t(((x / 16 + y / 16) & 1) ? 0xe0 : 0x20);
}
}  // namespace uitest
