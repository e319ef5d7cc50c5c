// Seamless mode's region work against pixman, and its colour sampling and painting against a
// plain 4096-bucket histogram and pixman_fill. Each comparison runs both sides interleaved for
// several rounds and prints the median speed ratio (peer time / our time) and its range.
// Usage: seamless_bench [rounds]
#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "vmm/seamless/CoherenceDragTaint.h"
#include "vmm/seamless/CoherenceFrameSync.h"
#include "vmm/seamless/CoherenceOcclusion.h"

using namespace davoz;
using Rect = VDisplayPCI::Rect;
using Clock = std::chrono::steady_clock;

namespace {

// Results of the measured work are stored here; volatile forces each store, so the optimiser
// cannot drop the computation that feeds it.
volatile uint64_t sink = 0;

// The steady clock cannot jump when the system time is adjusted, so a duration is never negative.
double seconds(const std::function<void()>& body) {
  auto t0 = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes the ratios by value because it sorts them, and needs at least one. For an even count the
// upper of the two middle values is printed: with 4 rounds, index 2.
void report(const char* name, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-48s speed vs peer: median %.2fx (range %.2fx .. %.2fx, %zu rounds)\n", name,
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size());
}

// Sides start at 8, so no rectangle is empty. A rectangle may reach span + maxSide, for instance
// 3600 for the frame-sync targets.
Rect randomRect(std::mt19937& rng, int span, int maxSide) {
  std::uniform_int_distribution<int> pos(0, span), side(8, maxSide);
  return Rect{pos(rng), pos(rng), side(rng), side(rng)};
}

// 50 windows, each with 32 pending moves, then 256 presented frames; one resolve per window
// credits every frame to every pending move.
struct FrameSyncCase {
  std::vector<std::vector<Rect>> targets;  // per window, 32 targets
  std::vector<std::vector<Rect>> frames;   // 256 frames of dirty rectangles
};

FrameSyncCase makeFrameSyncCase(std::mt19937& rng) {
  FrameSyncCase c;
  for (int w = 0; w < 50; ++w) {
    std::vector<Rect> t;
    for (int m = 0; m < 32; ++m) t.push_back(randomRect(rng, 3000, 600));
    c.targets.push_back(std::move(t));
  }
  // Frame rectangles start at up to 3400, beyond the last possible target start of 3000, so they
  // can touch any part of a target.
  for (int f = 0; f < 256; ++f) {
    std::vector<Rect> rects;
    for (int r = 0; r < 3; ++r) rects.push_back(randomRect(rng, 3400, 300));
    c.frames.push_back(std::move(rects));
  }
  return c;
}

double oursFrameSync(const FrameSyncCase& c) {
  auto log = std::make_shared<VDisplayDirtyLog>(256);
  CoherenceFrameSync sync(log, 100.0);
  sync.leadingEdge = false;
  for (size_t w = 0; w < c.targets.size(); ++w) {
    sync.resolve(int64_t(w), Rect{0, 0, 10, 10}, 0, {});
    for (size_t m = 0; m < c.targets[w].size(); ++m)
      sync.resolve(int64_t(w), c.targets[w][m], 1.0 + double(m) * 0.001, {});
  }
  for (size_t f = 0; f < c.frames.size(); ++f) log->append(c.frames[f], 2.0 + double(f) * 0.001);
  return seconds([&] {
    // Passes the window's last target again, so the timed call brings no new position.
    for (size_t w = 0; w < c.targets.size(); ++w)
      sink = sink + uint64_t(sync.resolve(int64_t(w), c.targets[w].back(), 3.0, {}).pending);
  });
}

double pixmanFrameSync(const FrameSyncCase& c) {
  // The same region work: per window and pending move, both uncovered regions minus each frame.
  std::vector<pixman_region32_t> frameRegions(c.frames.size());
  // The frame regions are built outside the timed part, as the log is on our side.
  for (size_t f = 0; f < c.frames.size(); ++f) {
    pixman_region32_init(&frameRegions[f]);
    for (const auto& r : c.frames[f])
      pixman_region32_union_rect(&frameRegions[f], &frameRegions[f], r.x, r.y, unsigned(r.width),
                                 unsigned(r.height));
  }
  double t = seconds([&] {
    for (const auto& targets : c.targets)
      for (const auto& target : targets) {
        pixman_region32_t a, b;
        pixman_region32_init_rect(&a, target.x, target.y, unsigned(target.width), unsigned(target.height));
        pixman_region32_init_rect(&b, target.x, target.y, unsigned(target.width), unsigned(target.height));
        for (auto& fr : frameRegions) {
          // Both regions start from the same rectangle and lose the same frames, so they stay
          // equal and testing the first is enough to stop early.
          if (!pixman_region32_not_empty(&a)) break;
          pixman_region32_subtract(&a, &a, &fr);
          pixman_region32_subtract(&b, &b, &fr);
        }
        sink = sink + uint64_t(pixman_region32_n_rects(&a));
        // A pixman region may own heap storage once it has several rectangles, so each one
        // initialised here must be released on every pass.
        pixman_region32_fini(&a);
        pixman_region32_fini(&b);
      }
  });
  for (auto& r : frameRegions) pixman_region32_fini(&r);
  return t;
}

// 50 stacked windows: the visible region of each under all windows above it.
std::vector<CGRect> makeStack(std::mt19937& rng) {
  std::vector<CGRect> stack;
  for (int i = 0; i < 50; ++i) {
    Rect r = randomRect(rng, 3000, 900);
    stack.emplace_back(r.x, r.y, r.width, r.height);
  }
  return stack;
}

double oursOcclusion(const std::vector<CGRect>& stack, int repeat) {
  return seconds([&] {
    for (int k = 0; k < repeat; ++k)
      for (size_t i = 0; i < stack.size(); ++i) {
        // Later entries lie higher, so window i is covered by those from i + 1 on and the last one
        // by none. Building this list is part of our measured time.
        std::vector<CGRect> above(stack.begin() + long(i) + 1, stack.end());
        auto region = CoherenceOcclusion::visibleRegion(stack[i], above);
        sink = sink + (region ? region->size() : 0);
      }
  });
}

// Subtracts the higher windows one by one and stops once nothing is visible. The stack was made
// from integer rectangles, so the casts to int lose nothing.
double pixmanOcclusion(const std::vector<CGRect>& stack, int repeat) {
  return seconds([&] {
    for (int k = 0; k < repeat; ++k)
      for (size_t i = 0; i < stack.size(); ++i) {
        pixman_region32_t region;
        const CGRect& w = stack[i];
        pixman_region32_init_rect(&region, int(w.minX()), int(w.minY()), unsigned(w.width()), unsigned(w.height()));
        for (size_t j = i + 1; j < stack.size(); ++j) {
          pixman_region32_t o;
          pixman_region32_init_rect(&o, int(stack[j].minX()), int(stack[j].minY()),
                                    unsigned(stack[j].width()), unsigned(stack[j].height()));
          pixman_region32_subtract(&region, &region, &o);
          pixman_region32_fini(&o);
          if (!pixman_region32_not_empty(&region)) break;
        }
        sink = sink + uint64_t(pixman_region32_n_rects(&region));
        pixman_region32_fini(&region);
      }
  });
}

// The plain peer of dominantColor: the same 12-pixel grid into 4096 counters, the largest wins.
uint32_t plainHistogram(const uint8_t* buf, int64_t w, int64_t h, int64_t stride) {
  static uint32_t counts[4096];
  // The counters are static and keep their values between calls, so they must be cleared first.
  std::fill(std::begin(counts), std::end(counts), 0);
  // Samples the middle of each 12-pixel cell: a 3840x2160 buffer gives 320 x 180 = 57600 samples.
  for (int64_t y = 6; y < h; y += 12)
    for (int64_t x = 6; x < w; x += 12) {
      const uint8_t* p = buf + y * stride + x * 4;
      // The top four bits of the first three bytes form a 12-bit index, and the fourth byte is
      // ignored. Bytes 0x12, 0x34, 0xAB give 1 + (3 << 4) + (10 << 8) = 2609.
      counts[(p[0] >> 4) | (p[1] >> 4) << 4 | (p[2] >> 4) << 8]++;
    }
  // On a tie the lowest bucket wins, since max_element returns the first maximum.
  return uint32_t(std::max_element(std::begin(counts), std::end(counts)) - std::begin(counts));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so report() always has a ratio to
  // print.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // A fixed seed makes each run with the same number of rounds measure the same inputs.
  std::mt19937 rng(1217);

  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    auto c = makeFrameSyncCase(rng);
    double ours = oursFrameSync(c), peer = pixmanFrameSync(c);
    ratios.push_back(peer / ours);
  }
  report("CoherenceFrameSync.resolve 50x32x256", ratios);

  ratios.clear();
  for (int r = 0; r < rounds; ++r) {
    auto stack = makeStack(rng);
    double ours = oursOcclusion(stack, 200), peer = pixmanOcclusion(stack, 200);
    ratios.push_back(peer / ours);
  }
  report("CoherenceOcclusion.visibleRegion 50 windows", ratios);

  const int64_t W = 3840, H = 2160, stride = W * 4;
  std::vector<uint8_t> buffer(size_t(stride * H));
  // Random bytes spread the samples over all buckets, about 14 in each on average, so no colour
  // clearly dominates.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(rng());
  ratios.clear();
  for (int r = 0; r < rounds; ++r) {
    double ours = seconds([&] {
      for (int k = 0; k < 50; ++k)
        sink = sink + CoherenceDragTaint::dominantColor(buffer.data(), W, H, stride, {}).value_or(0);
    });
    double peer = seconds([&] {
      for (int k = 0; k < 50; ++k) sink = sink + plainHistogram(buffer.data(), W, H, stride);
    });
    ratios.push_back(peer / ours);
  }
  report("CoherenceDragTaint.dominantColor 3840x2160", ratios);

  std::unique_ptr<pixman_image_t, void (*)(pixman_image_t*)> image(
      pixman_image_create_bits(PIXMAN_a8r8g8b8, int(W), int(H),
                               reinterpret_cast<uint32_t*>(buffer.data()), int(stride)),
      [](pixman_image_t* i) { pixman_image_unref(i); });
  // All three lie within the 3840x2160 buffer, which matters because pixman_fill does not clip.
  // The last two overlap, so some pixels are painted twice per pass.
  std::vector<Rect> rects{{100, 100, 1200, 800}, {0, 1000, int(W), 600}, {2000, 50, 1700, 2000}};
  ratios.clear();
  for (int r = 0; r < rounds; ++r) {
    double ours = seconds([&] {
      for (int k = 0; k < 20; ++k)
        CoherenceDragTaint::paintFast(buffer.data(), W, H, stride, rects, 0x123456u + uint32_t(k));
    });
    double peer = seconds([&] {
      // pixman_fill counts its stride in 32-bit words, hence the division by 4. The colour changes
      // with k on both sides, so successive passes write different values.
      for (int k = 0; k < 20; ++k)
        for (const auto& rc : rects)
          pixman_fill(reinterpret_cast<uint32_t*>(buffer.data()), int(stride / 4), 32, rc.x, rc.y,
                      rc.width, rc.height, 0xFF123456u + uint32_t(k));
    });
    ratios.push_back(peer / ours);
  }
  report("CoherenceDragTaint.paintFast 3840x2160", ratios);
  std::printf("(ratio above 1: ours is faster)\n");
  return sink == 42 ? 1 : 0;
}
