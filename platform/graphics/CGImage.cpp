/*
 * Builds immutable pictures from caller-supplied bytes after checking that the dimensions, row
 * stride and buffer size agree, and reads single pixels back from the private copy.
 */
#include "platform/graphics/CGImage.h"

namespace graphics {

std::string toString(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::bgrx: return "bgrx";
    case PixelLayout::premultipliedBGRA: return "premultipliedBGRA";
  }
  return "";
}

std::shared_ptr<const CGImage> CGImage::create(int width, int height, int bytesPerRow, PixelLayout layout,
                                               std::span<const uint8_t> pixels) {
  // Checked first so that width * 4 below stays small: at most 32767 * 4 = 131068.
  if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension) return nullptr;
  if (bytesPerRow < width * 4 || bytesPerRow % 4 != 0) return nullptr;
  size_t need = static_cast<size_t>(bytesPerRow) * static_cast<size_t>(height);
  if (pixels.size() < need) return nullptr;
  // Bytes beyond the last row are not copied.
  std::vector<uint8_t> copy(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(need));
  return std::shared_ptr<const CGImage>(new CGImage(width, height, bytesPerRow, layout, std::move(copy)));
}

std::array<uint8_t, 4> CGImage::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
  // Rows are bytesPerRow_ apart, padding included: with a stride of 16, pixel (2, 1) starts at
  // byte 16 + 8 = 24.
  const uint8_t* p = pixels_.data() + static_cast<size_t>(y) * bytesPerRow_ + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace graphics
