#pragma once
// Copies a rectangle of 32-bit pixels from guest memory into a surface, forcing the fourth byte
// of every pixel to 255, so surfaces are opaque BGRA whatever the guest leaves in its alpha or
// ignored byte. Rows are `pitch` bytes apart on each side; the pointers need no alignment.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace davoz::OpaqueCopy {

using Rect = void (*)(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                      int width, int height);

// 16-byte vectors: SSE2 on x86-64, NEON on arm64.
void portable(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, int width,
              int height);

// Every variant this CPU can run, the portable one first; best() is the fastest of them.
std::vector<Rect> available();
Rect best();

}  // namespace davoz::OpaqueCopy
