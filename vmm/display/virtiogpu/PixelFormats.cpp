/*
 * Converts rows of 32-bit pixels to blue, green, red and an opaque fourth byte. pixelFormat()
 * looks a code up in the table, and convertPixels() picks the word shuffle for that entry and runs
 * it over the rows.
 */
#include "vmm/display/virtiogpu/PixelFormats.h"

#include <cstring>

namespace davoz::gpu {

namespace {

// Each blue position occurs with one channel order only, so convertPixels() can choose by blue
// alone; a new row that breaks this needs its own branch there.
constexpr PixelFormat kFormats[] = {
    {1, 0, 1, 2},   {2, 0, 1, 2},  {3, 3, 2, 1},   {4, 3, 2, 1},
    {67, 2, 1, 0},  {68, 1, 2, 3}, {121, 1, 2, 3}, {134, 2, 1, 0},
};

// Whole-word shuffles, one per channel order, so the compiler can vectorise the rows.
template <class Shuffle>
void convertRows(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int width,
                 int height, Shuffle shuffle) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
    for (int x = 0; x < width; ++x) {
      uint32_t v;
      std::memcpy(&v, s + 4 * static_cast<size_t>(x), 4);
      // Overwrites the top byte, so the source's alpha or padding is dropped.
      v = shuffle(v) | 0xFF00'0000u;
      std::memcpy(d + 4 * static_cast<size_t>(x), &v, 4);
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
    convertRows(src, srcStride, dst, dstStride, width, height, [](uint32_t v) { return v; });
  } else if (f.blue == 3) {
    convertRows(src, srcStride, dst, dstStride, width, height,
                [](uint32_t v) { return __builtin_bswap32(v); });
  } else if (f.blue == 2) {
    convertRows(src, srcStride, dst, dstStride, width, height, [](uint32_t v) {
      // Swaps bytes 0 and 2: 0x44332211 becomes 0x00112233 before the top byte is set.
      return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
    });
  } else {
    // Here blue is byte 1, so the first byte is shifted out: 0x11223344 becomes 0x00112233.
    convertRows(src, srcStride, dst, dstStride, width, height, [](uint32_t v) { return v >> 8; });
  }
}

}  // namespace davoz::gpu
