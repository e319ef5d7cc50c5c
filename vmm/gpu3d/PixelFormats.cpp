#include "vmm/gpu3d/PixelFormats.h"

#include <cstring>

namespace davoz::gpu {

namespace {

constexpr PixelFormat kFormats[] = {
    {1, 0, 1, 2},   {2, 0, 1, 2},  {3, 3, 2, 1},   {4, 3, 2, 1},
    {67, 2, 1, 0},  {68, 1, 2, 3}, {121, 1, 2, 3}, {134, 2, 1, 0},
};

// Four pixels at a time as one vector of 32-bit words (lowered to SSE2 or NEON), so the rows
// convert at close to copy speed; the same shuffle runs on the scalar tail.
typedef uint32_t Words __attribute__((vector_size(16)));

template <class Shuffle>
void convertRows(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int width,
                 int height, Shuffle shuffle) {
  const size_t n = static_cast<size_t>(width);
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
    size_t x = 0;
    for (; x + 4 <= n; x += 4) {
      Words v;
      std::memcpy(&v, s + 4 * x, 16);
      v = shuffle(v) | 0xFF00'0000u;
      std::memcpy(d + 4 * x, &v, 16);
    }
    for (; x < n; ++x) {
      uint32_t v;
      std::memcpy(&v, s + 4 * x, 4);
      v = shuffle(v) | 0xFF00'0000u;
      std::memcpy(d + 4 * x, &v, 4);
    }
  }
}

}  // namespace

const PixelFormat* pixelFormat(uint32_t code) {
  for (const auto& f : kFormats) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

void convertPixels(const PixelFormat& f, const uint8_t* src, size_t srcStride, uint8_t* dst,
                   size_t dstStride, int width, int height) {
  // Words are read little-endian (the host is): byte i of a pixel is bits 8i..8i+7.
  if (f.blue == 0) {
    convertRows(src, srcStride, dst, dstStride, width, height, [](auto v) { return v; });
  } else if (f.blue == 3) {
    convertRows(src, srcStride, dst, dstStride, width, height, [](auto v) {
      return (v << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
    });
  } else if (f.blue == 2) {
    convertRows(src, srcStride, dst, dstStride, width, height, [](auto v) {
      return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
    });
  } else {
    convertRows(src, srcStride, dst, dstStride, width, height, [](auto v) { return v >> 8; });
  }
}

}  // namespace davoz::gpu
