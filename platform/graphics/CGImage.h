#pragma once
// Pictures and their pixel layouts. Both layouts are 32-bit little-endian words, so the bytes
// of a pixel lie blue, green, red, then the fourth byte: ignored (BGRX, the display's frames) or
// alpha with the colours premultiplied by it (BGRA, images with transparency).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace graphics {

enum class PixelLayout { bgrx, premultipliedBGRA };
std::string toString(PixelLayout layout);

// An immutable picture; copies share the pixels.
class CGImage {
 public:
  // The largest edge a picture, bitmap context or decoded file may have.
  static constexpr int kMaxDimension = 32767;

  // Absent unless 1 <= width, height <= kMaxDimension, bytesPerRow >= width * 4 (and a multiple
  // of 4) and `pixels` holds at least bytesPerRow * height bytes. The pixels are copied.
  static std::shared_ptr<const CGImage> create(int width, int height, int bytesPerRow,
                                               PixelLayout layout, std::span<const uint8_t> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }
  PixelLayout layout() const { return layout_; }
  std::span<const uint8_t> pixels() const { return pixels_; }
  // The pixel at column x, row y (row 0 is the top) as {blue, green, red, fourth byte}.
  std::array<uint8_t, 4> pixel(int x, int y) const;

 private:
  CGImage(int width, int height, int bytesPerRow, PixelLayout layout, std::vector<uint8_t> pixels)
      : width_(width), height_(height), bytesPerRow_(bytesPerRow), layout_(layout), pixels_(std::move(pixels)) {}
  int width_, height_, bytesPerRow_;
  PixelLayout layout_;
  std::vector<uint8_t> pixels_;
};

}  // namespace graphics
