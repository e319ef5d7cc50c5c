// One screen check of the keyboard installer: a guest frame reduced to the 320-pixel sample,
// against pixman scaling the same frame to the same size (bilinear "good" filter, and the
// box-like "best" filter that averages like the sampler).
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cmath>
#include <vector>

#include "pivla/tools/ToolsKeyboardSequence.h"

namespace {

std::shared_ptr<const graphics::CGImage> frame(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(y * 3), p[2] = uint8_t(x ^ y), p[3] = 0xFF;
    }
  return graphics::CGImage::create(w, h, w * 4, graphics::PixelLayout::bgrx, px);
}

void sampler(benchmark::State& state) {
  auto image = frame(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(pivla::ToolsKeyboardSequence::sample(*image));
  state.SetItemsProcessed(state.iterations());
}

void pixmanScale(benchmark::State& state, pixman_filter_t filter) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto image = frame(w, h);
  const int sw = 320, sh = std::max(1, int(std::lround(double(h) * sw / w)));
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_x8r8g8b8, w, h,
                                                 const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(
                                                     image->pixels().data())),
                                                 image->bytesPerRow());
  std::vector<uint32_t> out(size_t(sw) * size_t(sh));
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, sw, sh, out.data(), sw * 4);
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(double(w) / sw), pixman_double_to_fixed(double(h) / sh));
  pixman_image_set_transform(src, &t);
  pixman_image_set_filter(src, filter, nullptr, 0);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, sw, sh);
    benchmark::DoNotOptimize(out.data());
  }
  pixman_image_unref(dst);
  pixman_image_unref(src);
  state.SetItemsProcessed(state.iterations());
}

void pixmanGood(benchmark::State& state) { pixmanScale(state, PIXMAN_FILTER_GOOD); }
void pixmanBest(benchmark::State& state) { pixmanScale(state, PIXMAN_FILTER_BEST); }

}  // namespace

BENCHMARK(sampler)->Args({1280, 800})->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK(pixmanGood)->Args({1280, 800})->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK(pixmanBest)->Args({1280, 800})->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK_MAIN();
