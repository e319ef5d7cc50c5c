// PNG encoding of a 1024 x 1024 RGBA picture (a gradient with noise in one channel, opaque)
// against libpng with the same settings: 8-bit RGBA, no interlace, filter type None on every
// row, zlib level PNGCodec::compressionLevel with the default strategy, 15-bit window and memory
// level 8, rows handed over one by one and the output appended to a fresh byte array per
// picture, as ours returns one. Both sides run interleaved, several rounds; prints the median
// pictures per second of each and the median ratio with its range.
//
// Usage: png_encode_bench [pictures per run (default 20)] [rounds (default 7)]
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/testing/PeerRounds.h"
#include "exe-inspect/PNGCodec.h"

namespace {

using namespace exeinspect;
using Bytes = std::vector<uint8_t>;

RGBAImage picture() {
    std::mt19937 rng(1);
    RGBAImage img{1024, 1024, Bytes(1024 * 1024 * 4)};
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        size_t p = i / 4;
        img.pixels[i] = static_cast<uint8_t>(p % 1024 / 4);
        img.pixels[i + 1] = static_cast<uint8_t>(p / 1024 / 4);
        img.pixels[i + 2] = static_cast<uint8_t>(rng() & 0x0F);
        img.pixels[i + 3] = 255;
    }
    return img;
}

Bytes libpngEncode(const RGBAImage& img) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, PNGCodec::compressionLevel);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_set_compression_window_bits(png, 15);
    png_set_compression_mem_level(png, 8);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int64_t y = 0; y < img.height; ++y) png_write_row(png, img.pixels.data() + y * img.width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

template <typename F>
double perSecond(int n, F&& encode) {
    auto start = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) bytes += encode().size();
    if (bytes == 0) std::abort();
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int pictures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const RGBAImage img = picture();
    std::printf("PNG sizes: ours %zu bytes, libpng %zu bytes\n", PNGCodec::encode(img).size(),
                libpngEncode(img).size());
    auto r = base::testing::peerRounds(rounds, [&] { return perSecond(pictures, [&] { return PNGCodec::encode(img); }); },
                                       [&] { return perSecond(pictures, [&] { return libpngEncode(img); }); });
    base::testing::printRounds("PNG encode 1024 x 1024", r, "pictures/s");
    return 0;
}
