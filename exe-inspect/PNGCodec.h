#pragma once
// The PNG layer of the icon pipeline: writes 8-bit RGBA PNGs without row filters, measures any
// PNG, and reads back exactly the kind of PNG its own encoder writes.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exe-inspect/RGBAImage.h"

namespace exeinspect {

namespace PNGCodec {

// Reading back never builds a picture larger than this many pixels (4096 x 4096).
constexpr int64_t maxDecodePixels = int64_t{4096} * 4096;
constexpr int compressionLevel = 6;

struct Size {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const Size&) const = default;
};

// `image` must be at least 1 x 1 with exactly width * height * 4 bytes.
std::vector<uint8_t> encode(const RGBAImage& image);
std::optional<Size> dimensions(std::span<const uint8_t> data);
std::optional<RGBAImage> decodeOwn(std::span<const uint8_t> data);

uint32_t crc32(std::span<const uint8_t> data);
uint32_t adler32(std::span<const uint8_t> data);
// Raw DEFLATE made of stored blocks only; used when the compressor fails.
std::vector<uint8_t> storedDeflate(std::span<const uint8_t> data);
// Raw inflate that gives up once the output would exceed `limit` bytes.
std::optional<std::vector<uint8_t>> inflateRaw(std::span<const uint8_t> data, int64_t limit);

}  // namespace PNGCodec

}  // namespace exeinspect
