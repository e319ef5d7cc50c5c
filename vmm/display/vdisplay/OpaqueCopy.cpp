#include "vmm/display/vdisplay/OpaqueCopy.h"

#include <cstring>

namespace davoz::OpaqueCopy {

namespace {

// One pass per rectangle. The compiler's generic vectors become the host's SIMD loads and stores
// (memcpy keeps them free of alignment assumptions); the last few pixels of a row go one by one.
using Pixels4 = uint32_t __attribute__((vector_size(16)));
constexpr uint32_t kOpaque = 0xFF000000u;  // the fourth byte of a little-endian pixel

inline void copyPixelsOpaque(uint8_t* dst, const uint8_t* src, int from, int width) {
  for (int x = from; x < width; ++x) {
    uint32_t v;
    std::memcpy(&v, src + size_t(x) * 4, 4);
    v |= kOpaque;
    std::memcpy(dst + size_t(x) * 4, &v, 4);
  }
}

}  // namespace

void portable(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, int width,
              int height) {
  const Pixels4 opaque = {kOpaque, kOpaque, kOpaque, kOpaque};
  for (int row = 0; row < height; ++row, dst += dstPitch, src += srcPitch) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      Pixels4 a, b, c, d;
      std::memcpy(&a, src + size_t(x) * 4, 16);
      std::memcpy(&b, src + size_t(x) * 4 + 16, 16);
      std::memcpy(&c, src + size_t(x) * 4 + 32, 16);
      std::memcpy(&d, src + size_t(x) * 4 + 48, 16);
      a |= opaque, b |= opaque, c |= opaque, d |= opaque;
      std::memcpy(dst + size_t(x) * 4, &a, 16);
      std::memcpy(dst + size_t(x) * 4 + 16, &b, 16);
      std::memcpy(dst + size_t(x) * 4 + 32, &c, 16);
      std::memcpy(dst + size_t(x) * 4 + 48, &d, 16);
    }
    for (; x + 4 <= width; x += 4) {
      Pixels4 a;
      std::memcpy(&a, src + size_t(x) * 4, 16);
      a |= opaque;
      std::memcpy(dst + size_t(x) * 4, &a, 16);
    }
    copyPixelsOpaque(dst, src, x, width);
  }
}

namespace {

#if defined(__x86_64__)
// The same with 32-byte vectors where the CPU has AVX2: dirty rows are short and lie a frame's
// row apart, so the copy is bound by instructions per row, and half as many loads and stores
// make it about as fast as memcpy of the same rows (the baseline x86-64 build only has SSE2).
__attribute__((target("avx2"))) void avx2(uint8_t* dst, size_t dstPitch, const uint8_t* src,
                                          size_t srcPitch, int width, int height) {
  using Pixels8 = uint32_t __attribute__((vector_size(32)));
  const Pixels8 opaque = {kOpaque, kOpaque, kOpaque, kOpaque, kOpaque, kOpaque, kOpaque, kOpaque};
  for (int row = 0; row < height; ++row, dst += dstPitch, src += srcPitch) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
      Pixels8 a, b, c, d;
      std::memcpy(&a, src + size_t(x) * 4, 32);
      std::memcpy(&b, src + size_t(x) * 4 + 32, 32);
      std::memcpy(&c, src + size_t(x) * 4 + 64, 32);
      std::memcpy(&d, src + size_t(x) * 4 + 96, 32);
      a |= opaque, b |= opaque, c |= opaque, d |= opaque;
      std::memcpy(dst + size_t(x) * 4, &a, 32);
      std::memcpy(dst + size_t(x) * 4 + 32, &b, 32);
      std::memcpy(dst + size_t(x) * 4 + 64, &c, 32);
      std::memcpy(dst + size_t(x) * 4 + 96, &d, 32);
    }
    for (; x + 8 <= width; x += 8) {
      Pixels8 a;
      std::memcpy(&a, src + size_t(x) * 4, 32);
      a |= opaque;
      std::memcpy(dst + size_t(x) * 4, &a, 32);
    }
    copyPixelsOpaque(dst, src, x, width);
  }
}
#endif

}  // namespace

std::vector<Rect> available() {
  std::vector<Rect> out{portable};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back(avx2);
#endif
  return out;
}

Rect best() { return available().back(); }

}  // namespace davoz::OpaqueCopy
