#pragma once
// The 32-bit virtio-gpu formats the display devices show, and their conversion into the host's
// frame layout (blue, green, red, alpha in memory, alpha opaque).
#include <cstddef>
#include <cstdint>

namespace davoz::gpu {

struct PixelFormat {
  uint32_t code;
  uint8_t blue, green, red;  // byte offsets within a pixel
  // Already blue, green, red at bytes 0, 1, 2: deliverable without conversion.
  bool hostLayout() const { return blue == 0 && green == 1 && red == 2; }
};

// B8G8R8A8 (1), B8G8R8X8 (2), A8R8G8B8 (3), X8R8G8B8 (4), R8G8B8A8 (67), X8B8G8R8 (68),
// A8B8G8R8 (121), R8G8B8X8 (134); nothing for any other code.
const PixelFormat* pixelFormat(uint32_t code);
inline bool isSupportedFormat(uint32_t code) { return pixelFormat(code) != nullptr; }

// Converts a width × height rectangle; strides in bytes. Each output pixel is the source's blue,
// green and red bytes followed by 255.
void convertPixels(const PixelFormat& format, const uint8_t* src, size_t srcStride, uint8_t* dst,
                   size_t dstStride, int width, int height);

}  // namespace davoz::gpu
