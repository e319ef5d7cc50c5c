/*
 * Loads a whole window dump into memory, accepts it only if its header fits the pixel code, and
 * then turns single pixels into 8-bit colours. rgb() relies on the mask and size checks in read()
 * and makes none itself, so px and py must lie inside width and height.
 */
#pragma once
// Tests on a real X display read their screenshots (`xwd` output) with this.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// An X window dump: the big-endian header, the window name, the colour map, then the pixels.
struct XwdImage {
  uint32_t width = 0, height = 0, bytesPerLine = 0, bitsPerPixel = 0, byteOrder = 0;
  uint32_t redMask = 0, greenMask = 0, blueMask = 0;
  std::vector<uint8_t> pixels;

  static std::optional<XwdImage> read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that cannot be opened gives no bytes and ends here too. Word 19, the last one read
    // below, ends at byte 80.
    if (data.size() < 100) return std::nullopt;
    // Takes the index of a 32-bit word, not a byte offset: be(4) reads bytes 16 to 19.
    auto be = [&](size_t i) {
      return uint32_t(data[i * 4]) << 24 | uint32_t(data[i * 4 + 1]) << 16 | uint32_t(data[i * 4 + 2]) << 8 |
             data[i * 4 + 3];
    };
    XwdImage x;
    const uint32_t headerSize = be(0);
    x.width = be(4);
    x.height = be(5);
    x.byteOrder = be(7);
    x.bitsPerPixel = be(11);
    x.bytesPerLine = be(12);
    x.redMask = be(14);
    x.greenMask = be(15);
    x.blueMask = be(16);
    // A colour map entry takes 12 bytes: a header size of 107 and 256 entries put the pixels at
    // 107 + 3072 = 3179.
    const size_t start = size_t(headerSize) + size_t(be(19)) * 12;
    // A zero mask must be refused because __builtin_ctz in rgb() is undefined for zero.
    if (be(1) != 7 || (x.bitsPerPixel != 24 && x.bitsPerPixel != 32) || x.redMask == 0 || x.greenMask == 0 ||
        x.blueMask == 0 || x.bytesPerLine < x.width * (x.bitsPerPixel / 8) ||
        start + size_t(x.bytesPerLine) * x.height > data.size())
      return std::nullopt;
    x.pixels.assign(data.begin() + long(start), data.end());
    return x;
  }

  // {red, green, blue}.
  std::array<uint8_t, 3> rgb(uint32_t px, uint32_t py) const {
    const size_t n = bitsPerPixel / 8;
    const uint8_t* p = &pixels[size_t(py) * bytesPerLine + size_t(px) * n];
    uint32_t v = 0;
    // Bytes 11 22 33 (hex) become 0x332211 with byte order 0, else 0x112233.
    for (size_t i = 0; i < n; ++i) v |= uint32_t(p[byteOrder == 0 ? i : n - 1 - i]) << (8 * i);
    auto channel = [&](uint32_t mask) { return uint8_t((v & mask) >> __builtin_ctz(mask)); };
    return {channel(redMask), channel(greenMask), channel(blueMask)};
  }
};

}  // namespace testkit
