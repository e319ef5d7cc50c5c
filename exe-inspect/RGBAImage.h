#pragma once
// An 8-bit RGBA picture with straight alpha, rows top to bottom.
#include <array>
#include <cstdint>
#include <vector>

namespace exeinspect {

struct RGBAImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes: red, green, blue, alpha

    std::array<uint8_t, 4> pixel(int64_t x, int64_t y) const;
    // Every source pixel becomes a factor x factor block; a factor below 2 changes nothing.
    RGBAImage scaledNearest(int64_t factor) const;
    // Bilinear resampling on premultiplied colour.
    RGBAImage resized(int64_t targetWidth, int64_t targetHeight) const;

    bool operator==(const RGBAImage&) const = default;
};

}  // namespace exeinspect
