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

// The copy over vectors of V: four at a time, then one at a time, then the last few pixels.
// Inlined into each variant, so that it is compiled for that variant's instruction set.
template <typename V>
__attribute__((always_inline)) inline void copyOpaque(uint8_t* dst, size_t dstPitch,
                                                      const uint8_t* src, size_t srcPitch,
                                                      int width, int height) {
  constexpr int lanes = sizeof(V) / 4;
  const V opaque = V{} | kOpaque;
  for (int row = 0; row < height; ++row, dst += dstPitch, src += srcPitch) {
    int x = 0;
    for (; x + 4 * lanes <= width; x += 4 * lanes) {
      V a, b, c, d;
      std::memcpy(&a, src + size_t(x) * 4, sizeof(V));
      std::memcpy(&b, src + size_t(x) * 4 + sizeof(V), sizeof(V));
      std::memcpy(&c, src + size_t(x) * 4 + 2 * sizeof(V), sizeof(V));
      std::memcpy(&d, src + size_t(x) * 4 + 3 * sizeof(V), sizeof(V));
      a |= opaque, b |= opaque, c |= opaque, d |= opaque;
      std::memcpy(dst + size_t(x) * 4, &a, sizeof(V));
      std::memcpy(dst + size_t(x) * 4 + sizeof(V), &b, sizeof(V));
      std::memcpy(dst + size_t(x) * 4 + 2 * sizeof(V), &c, sizeof(V));
      std::memcpy(dst + size_t(x) * 4 + 3 * sizeof(V), &d, sizeof(V));
    }
    for (; x + lanes <= width; x += lanes) {
      V a;
      std::memcpy(&a, src + size_t(x) * 4, sizeof(V));
      a |= opaque;
      std::memcpy(dst + size_t(x) * 4, &a, sizeof(V));
    }
    copyPixelsOpaque(dst, src, x, width);
  }
}

#if defined(__x86_64__)
// The same with 32-byte vectors where the CPU has AVX2: dirty rows are short and lie a frame's
// row apart, so the copy is bound by instructions per row, and half as many loads and stores
// make it about as fast as memcpy of the same rows (the baseline x86-64 build only has SSE2).
__attribute__((target("avx2"))) void avx2(uint8_t* dst, size_t dstPitch, const uint8_t* src,
                                          size_t srcPitch, int width, int height) {
  using Pixels8 = uint32_t __attribute__((vector_size(32)));
  copyOpaque<Pixels8>(dst, dstPitch, src, srcPitch, width, height);
}
#endif

}  // namespace

void portable(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, int width,
              int height) {
  copyOpaque<Pixels4>(dst, dstPitch, src, srcPitch, width, height);
}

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
