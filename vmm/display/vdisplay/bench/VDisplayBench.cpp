// The presenter's dirty-rectangle copy (alpha forced to 255) against one memcpy of the same
// bytes: one 256x256 rectangle, 64 rectangles of 64x64, and a full 3840x2160 frame. Each round
// times both sides back to back; prints per case the median of memcpy time / our time (1.0 = as
// fast as memcpy) and its range. A second line per case compares with memcpy of the same rows
// at their places in the 4K frame (the same memory layout as ours, without the alpha pass and
// the present's bookkeeping), which separates the cost of our code from the cost of rows that
// lie 15 KiB apart.
//
//   vdisplay_bench [rounds, default 15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "vmm/display/vdisplay/VDisplayPresenter.h"

namespace {

using namespace davoz;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& body, int reps) {
  auto start = Clock::now();
  for (int i = 0; i < reps; ++i) body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void compare(const char* name, int rounds, int reps, const std::function<void()>& ours,
             const std::function<void()>& peer) {
  ours();
  peer();
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = seconds(ours, reps), b = seconds(peer, reps);
    ratios.push_back(b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-28s median %.2fx of memcpy (range %.2f-%.2f, %zu rounds)\n", name,
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  constexpr int W = 3840, H = 2160;
  VDisplayPCI::Mode mode{W, H, W * 4, VDisplayPCI::formatXR24, 0};
  std::vector<uint8_t> vram(size_t(W) * H * 4, 0x5A);
  std::vector<uint8_t> dst(vram.size());
  auto presenter = std::make_shared<VDisplayPresenter>(false);
  presenter->vdisplayModeChanged(mode);

  struct Case {
    const char* name;
    std::vector<VDisplayPCI::Rect> rects;
    int reps;
  };
  std::vector<VDisplayPCI::Rect> many;
  for (int i = 0; i < 64; ++i) many.push_back({(i % 16) * 200, (i / 16) * 300, 64, 64});
  Case cases[] = {{"1 rect 256x256", {{100, 100, 256, 256}}, 400},
                  {"64 rects 64x64", many, 200},
                  {"full 3840x2160 frame", {{0, 0, W, H}}, 5}};
  for (const auto& c : cases) {
    // Two presents first, so both surfaces hold the full frame and only the rectangles move.
    presenter->vdisplayPresent(mode, vram.data(), c.rects);
    presenter->vdisplayPresent(mode, vram.data(), c.rects);
    size_t bytes = 0;
    for (const auto& r : c.rects) bytes += size_t(r.width) * r.height * 4;
    compare(c.name, rounds, c.reps,
            [&] { presenter->vdisplayPresent(mode, vram.data(), c.rects); },
            [&] { std::memcpy(dst.data(), vram.data(), bytes); });
    compare("  same rows in the frame", rounds, c.reps,
            [&] { presenter->vdisplayPresent(mode, vram.data(), c.rects); },
            [&] {
              for (const auto& r : c.rects)
                for (int y = r.y; y < r.y + r.height; ++y) {
                  const size_t at = size_t(y) * mode.stride + size_t(r.x) * 4;
                  std::memcpy(dst.data() + at, vram.data() + at, size_t(r.width) * 4);
                }
            });
  }
  return 0;
}
