// Microseconds per present of 1, 16 and 256 dirty rectangles tiling the whole screen, at 1080p
// and 4K: through keltovd (copy into video memory, ring entries, doorbell) and our paravirtual
// display with its presenter (copy into the host surface), against pixman_blt of the same
// rectangles from the same source into one destination buffer. Prints the median of each.
//
//   keltovd_bench [rounds, default 21]
#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "guest/keltovd/tests/KeltoMachine.h"

namespace {

using Clock = std::chrono::steady_clock;

double medianMicros(int rounds, const std::function<void()>& body) {
  body();
  std::vector<double> t;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    body();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::vector<RECT> tiles(UINT w, UINT h, int n) {
  int side = n == 1 ? 1 : n == 16 ? 4 : 16;
  std::vector<RECT> out;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      out.push_back({LONG(w * x / side), LONG(h * y / side), LONG(w * (x + 1) / side), LONG(h * (y + 1) / side)});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  for (auto [w, h] : {std::pair<UINT, UINT>{1920, 1080}, {3840, 2160}}) {
    keltotest::Machine m{static_cast<int>(w), static_cast<int>(h)};
    if (m.boot() != STATUS_SUCCESS || m.display->setDisplayMode(w, h) != STATUS_SUCCESS) {
      std::fprintf(stderr, "keltovd did not start at %ux%u\n", w, h);
      return 1;
    }
    std::vector<uint32_t> source(size_t(w) * h), dest(size_t(w) * h);
    for (size_t i = 0; i < source.size(); ++i) source[i] = 0xFF000000u | uint32_t(i * 2654435761u);
    for (int n : {1, 16, 256}) {
      auto rects = tiles(w, h, n);
      DXGKARG_PRESENT_DISPLAYONLY p{};
      p.pSource = source.data();
      p.BytesPerPixel = 4;
      p.Pitch = LONG(w * 4);
      p.NumDirtyRects = ULONG(rects.size());
      p.pDirtyRect = rects.data();
      double ours = medianMicros(rounds, [&] { m.display->presentDisplayOnly(p); });
      double peer = medianMicros(rounds, [&] {
        for (const RECT& r : rects)
          pixman_blt(source.data(), dest.data(), int(w), int(w), 32, 32, r.left, r.top, r.left, r.top,
                     r.right - r.left, r.bottom - r.top);
      });
      std::printf("%ux%u %3d rects: keltovd+device %9.1f us, pixman_blt %9.1f us (%.2fx)\n", w, h, n, ours, peer,
                  ours / peer);
    }
    m.removeAndCheckClean();
  }
  return 0;
}
