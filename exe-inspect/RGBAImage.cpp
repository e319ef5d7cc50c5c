/*
 * Reads and rescales RGBA pictures held as one flat byte array, where pixel (x, y) starts at (y *
 * width + x) * 4. scaledNearest repeats pixels for whole-number enlargement, while resized blends
 * four neighbours for any target size. Both leave the source unchanged and return a new picture,
 * or a copy when there is nothing to scale.
 */
#include "exe-inspect/RGBAImage.h"

#include <algorithm>
#include <cmath>

namespace exeinspect {

// The coordinates are not checked, so the caller must keep x and y inside the picture.
std::array<uint8_t, 4> RGBAImage::pixel(int64_t x, int64_t y) const {
    size_t at = static_cast<size_t>((y * width + x) * 4);
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

RGBAImage RGBAImage::scaledNearest(int64_t factor) const {
    if (factor < 2) return *this;
    RGBAImage out;
    out.width = width * factor;
    out.height = height * factor;
    out.pixels.resize(static_cast<size_t>(out.width * out.height * 4));
    for (int64_t y = 0; y < out.height; ++y) {
        for (int64_t x = 0; x < out.width; ++x) {
            // Integer division picks the source pixel: with factor 3, output (4, 5) comes from
            // source (1, 1).
            size_t src = static_cast<size_t>(((y / factor) * width + x / factor) * 4);
            size_t dst = static_cast<size_t>((y * out.width + x) * 4);
            std::copy_n(pixels.begin() + src, 4, out.pixels.begin() + dst);
        }
    }
    return out;
}

namespace {
uint8_t clampByte(double v) {
    double r = std::round(v);  // halves away from zero
    return static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
}
}  // namespace

RGBAImage RGBAImage::resized(int64_t W, int64_t H) const {
    if (W < 1 || H < 1 || width < 1 || height < 1) return {};
    if (W == width && H == height) return *this;
    RGBAImage out;
    out.width = W;
    out.height = H;
    out.pixels.assign(static_cast<size_t>(W * H * 4), 0);
    // Coordinates outside the picture repeat the edge pixel. Colour is multiplied by alpha so that
    // the hidden colour of transparent pixels does not bleed into the blend.
    auto sample = [&](int64_t x, int64_t y, double p[4]) {
        x = std::clamp<int64_t>(x, 0, width - 1);
        y = std::clamp<int64_t>(y, 0, height - 1);
        size_t at = static_cast<size_t>((y * width + x) * 4);
        double a = pixels[at + 3] / 255.0;
        p[0] = pixels[at] * a;
        p[1] = pixels[at + 1] * a;
        p[2] = pixels[at + 2] * a;
        p[3] = a;
    };
    for (int64_t y = 0; y < H; ++y) {
        // Maps pixel centres to pixel centres. Going from 4 rows to 2, row 0 gives 0.5 * 4 / 2 -
        // 0.5 = 0.5, an even mix of rows 0 and 1. Going from 2 to 4 it gives -0.25, where floor
        // yields row -1 and a weight of 0.75; both neighbours then clamp to row 0.
        double sy = (y + 0.5) * static_cast<double>(height) / static_cast<double>(H) - 0.5;
        double y0f = std::floor(sy), fy = sy - y0f;
        int64_t y0 = static_cast<int64_t>(y0f), y1 = y0 + 1;
        for (int64_t x = 0; x < W; ++x) {
            double sx = (x + 0.5) * static_cast<double>(width) / static_cast<double>(W) - 0.5;
            double x0f = std::floor(sx), fx = sx - x0f;
            int64_t x0 = static_cast<int64_t>(x0f), x1 = x0 + 1;
            double p00[4], p10[4], p01[4], p11[4], c[4];
            sample(x0, y0, p00);
            sample(x1, y0, p10);
            sample(x0, y1, p01);
            sample(x1, y1, p11);
            for (int k = 0; k < 4; ++k)
                c[k] = (1 - fy) * ((1 - fx) * p00[k] + fx * p10[k]) +
                       fy * ((1 - fx) * p01[k] + fx * p11[k]);
            size_t at = static_cast<size_t>((y * W + x) * 4);
            // Dividing by alpha restores straight colour; nearly transparent pixels skip it and
            // keep zero colour. Opaque red mixed evenly with a transparent pixel stays 255 red,
            // with alpha 127.5 rounded to 128.
            if (c[3] > 0.0001) {
                out.pixels[at] = clampByte(c[0] / c[3]);
                out.pixels[at + 1] = clampByte(c[1] / c[3]);
                out.pixels[at + 2] = clampByte(c[2] / c[3]);
            }
            out.pixels[at + 3] = clampByte(c[3] * 255);
        }
    }
    return out;
}

}  // namespace exeinspect
