// The presenter's dirty-rectangle copy (alpha forced to 255) against memcpy of the same bytes:
// one 256x256 rectangle, 64 rectangles of 64x64, and a full 3840x2160 frame, out of a 4K frame.
// Rounds are interleaved (base/testing/PeerRounds.h); each side makes one untimed call before it
// is timed, so both start with warm caches, and writes two destinations in turn, as the
// presenter writes its back surface and then the other. Per case two peers:
//   - memcpy of the same number of bytes in one block (the aim: at least 0.5x);
//   - memcpy of the same rows at their places in the 4K frame: the same memory layout as ours,
//     without the alpha pass and the present's bookkeeping. Rows of a rectangle lie 15 KiB apart,
//     and each row starts a new stream for the hardware prefetchers; this line shows how much of
//     the gap to one block comes from that layout rather than from our code.
//
//   vdisplay_bench [rounds, default 15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/PeerRounds.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"

namespace {

using namespace davoz;
using Clock = std::chrono::steady_clock;

// Bytes per second of `reps` calls, after one untimed call.
double rate(const std::function<void()>& body, int reps, size_t bytes) {
  body();
  auto start = Clock::now();
  for (int i = 0; i < reps; ++i) body();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return double(bytes) * reps / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  constexpr int W = 3840, H = 2160;
  VDisplayPCI::Mode mode{W, H, W * 4, VDisplayPCI::formatXR24, 0};
  std::vector<uint8_t> vram(size_t(W) * H * 4, 0x5A);
  std::vector<uint8_t> dst[2] = {std::vector<uint8_t>(vram.size()), std::vector<uint8_t>(vram.size())};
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
                  {"64 rects 64x64", many, 100},
                  {"full 3840x2160 frame", {{0, 0, W, H}}, 4}};
  for (const auto& c : cases) {
    // Two presents first, so both surfaces hold the full frame and only the rectangles move.
    presenter->vdisplayPresent(mode, vram.data(), c.rects);
    presenter->vdisplayPresent(mode, vram.data(), c.rects);
    size_t bytes = 0;
    for (const auto& r : c.rects) bytes += size_t(r.width) * r.height * 4;
    int turn = 0;
    auto ours = [&] {
      return rate([&] { presenter->vdisplayPresent(mode, vram.data(), c.rects); }, c.reps, bytes);
    };
    auto block = [&] {
      return rate([&] { std::memcpy(dst[turn++ & 1].data(), vram.data(), bytes); }, c.reps, bytes);
    };
    auto rows = [&] {
      return rate(
          [&] {
            uint8_t* out = dst[turn++ & 1].data();
            for (const auto& r : c.rects)
              for (int y = r.y; y < r.y + r.height; ++y) {
                const size_t at = size_t(y) * mode.stride + size_t(r.x) * 4;
                std::memcpy(out + at, vram.data() + at, size_t(r.width) * 4);
              }
          },
          c.reps, bytes);
    };
    base::testing::printRounds(std::string(c.name) + " vs memcpy",
                               base::testing::peerRounds(rounds, ours, block), "GB/s", 1e9);
    base::testing::printRounds("  vs memcpy of the same rows",
                               base::testing::peerRounds(rounds, ours, rows), "GB/s", 1e9);
  }
  return 0;
}
