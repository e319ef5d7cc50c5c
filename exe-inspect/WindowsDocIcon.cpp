/*
 * Draws a document icon from proportions of the requested size and packs six sizes into an .icns
 * file. render works on a transparent square: it fills the sheet with its border and folded
 * corner, then paints the four panes over it, so the order matters. icns renders each size afresh
 * instead of scaling one picture, then encodes it as PNG for ICNSWriter.
 */
#include "exe-inspect/WindowsDocIcon.h"

#include <algorithm>
#include <cmath>

#include "exe-inspect/ICNSWriter.h"
#include "exe-inspect/PNGCodec.h"

namespace exeinspect {

namespace {
struct RGB {
    uint8_t r, g, b;
};
constexpr RGB kPaper{250, 250, 252}, kBorder{150, 150, 155}, kFlap{215, 218, 224},
    kUpper{0, 120, 212}, kLower{0, 99, 177};
}  // namespace

RGBAImage WindowsDocIcon::render(int64_t size) {
    RGBAImage img;
    if (size <= 0) return img;
    img.width = img.height = size;
    img.pixels.assign(static_cast<size_t>(size * size * 4), 0);
    const double n = static_cast<double>(size);
    const double left = 0.18 * n, right = 0.82 * n, top = 0.08 * n, bottom = 0.92 * n;
    // The border is at least one pixel wide: 4 at size 256, but 1 instead of 0.25 at size 16.
    const double b = std::max(n / 64, 1.0), f = 0.2 * n;
    auto set = [&](int64_t x, int64_t y, RGB c) {
        uint8_t* p = &img.pixels[static_cast<size_t>((y * size + x) * 4)];
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    };
    for (int64_t y = 0; y < size; ++y) {
        for (int64_t x = 0; x < size; ++x) {
            double cx = x + 0.5, cy = y + 0.5;
            if (cx < left || cx > right || cy < top || cy > bottom) continue;
            // The flap's square starts at 0.82 - 0.2 = 0.62 of the width, so u and t both run from
            // 0 to f inside it and t = u is the fold.
            double t = cy - top, u = cx - 0.62 * n;
            if (u > 0 && t < f) {
                if (t < u) continue;  // the cut-off corner
                set(x, y, t - b < u ? kBorder : kFlap);
                continue;
            }
            double edge = std::min({cx - left, right - cx, t, bottom - cy});
            set(x, y, edge < b ? kBorder : kPaper);
        }
    }
    // The gap between panes is also at least one pixel. At size 16 the panes cover columns 5 to 7
    // and 9 to 11, leaving column 8 as the gap.
    const double s = 0.19 * n, p = s + std::max(0.03 * n, 1.0);
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
            double L = 0.3 * n + p * i, T = 0.4 * n + p * j;
            int64_t y0 = std::llround(T), y1 = std::llround(T + s);
            int64_t x0 = std::llround(L), x1 = std::llround(L + s);
            for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y1, size); ++y)
                for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x1, size); ++x)
                    set(x, y, j == 0 ? kUpper : kLower);
        }
    }
    return img;
}

std::vector<uint8_t> WindowsDocIcon::icns() {
    std::vector<ICNSWriter::SizedPNG> pngs;
    for (int64_t size : {16, 32, 64, 128, 256, 512}) pngs.push_back({size, PNGCodec::encode(render(size))});
    return ICNSWriter::icns(pngs);
}

}  // namespace exeinspect
