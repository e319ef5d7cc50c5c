// The driver's CPU-copy present with its red/blue swap on a 3840x2160 rectangle against
// pixman_image_composite (SRC from a8r8g8b8 to a8b8g8r8), and the host-visible window's range
// allocator against a best fit over std::multimap, with 10,000 live ranges. Each round times
// both sides back to back; prints per case the median of peer time / our time (above 1.0 = we
// are faster) and its range.
//
//   sorvan3d_bench [rounds, default 11]
#include <pixman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "guest/harness/Kernel.h"
#include "guest/sorvan3d/sorvan/common/sorvan_cpucopy.h"
#include "guest/sorvan3d/sorvan/common/sorvan_range.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& body) {
  auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void compare(const char* name, const char* peerName, int rounds, const std::function<void()>& ours,
             const std::function<void()>& peer) {
  ours();
  peer();
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = seconds(ours), b = seconds(peer);
    ratios.push_back(b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-36s median %.2fx of %s (range %.2f-%.2f, %d rounds)\n", name, ratios[ratios.size() / 2], peerName,
              ratios.front(), ratios.back(), rounds);
}

// The peer allocator: free ranges by size for the best fit, by start for merging.
class TreeBestFit {
 public:
  explicit TreeBestFit(uint64_t total) { add(0, total); }
  bool allocate(uint64_t size, uint64_t* start) {
    size = (size + 4095) & ~uint64_t{4095};
    auto it = bySize_.lower_bound(size);
    if (it == bySize_.end()) return false;
    uint64_t s = it->second, n = it->first;
    bySize_.erase(it);
    byStart_.erase(s);
    if (n > size) add(s + size, n - size);
    *start = s;
    return true;
  }
  void free(uint64_t start, uint64_t size) {
    auto next = byStart_.lower_bound(start);
    if (next != byStart_.end() && start + size == next->first) {
      size += next->second;
      eraseSize(next->first, next->second);
      next = byStart_.erase(next);
    }
    if (next != byStart_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == start) {
        start = prev->first;
        size += prev->second;
        eraseSize(prev->first, prev->second);
        byStart_.erase(prev);
      }
    }
    add(start, size);
  }

 private:
  void add(uint64_t s, uint64_t n) {
    byStart_[s] = n;
    bySize_.emplace(n, s);
  }
  void eraseSize(uint64_t s, uint64_t n) {
    for (auto [a, b] = bySize_.equal_range(n); a != b; ++a)
      if (a->second == s) {
        bySize_.erase(a);
        return;
      }
  }
  std::multimap<uint64_t, uint64_t> bySize_;
  std::map<uint64_t, uint64_t> byStart_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  davoz::testsupport::FakeGuestRAM ram{0x4000'0000, 64 << 20};
  guestharness::Kernel kernel{ram, 0x4000'0000, 64 << 20};

  // CPU copy with swap, 4K.
  constexpr int W = 3840, H = 2160;
  std::vector<uint32_t> src(size_t{W} * H), dst(size_t{W} * H), peerDst(size_t{W} * H);
  std::mt19937 rng(7);
  for (auto& p : src) p = rng();
  SorvanCopySurface s{reinterpret_cast<UCHAR*>(src.data()), src.size() * 4, W * 4, W, H, 1};
  SorvanCopySurface d{reinterpret_cast<UCHAR*>(dst.data()), dst.size() * 4, W * 4, W, H, 2};
  RECT all{0, 0, W, H};
  pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, src.data(), W * 4);
  pixman_image_t* pd = pixman_image_create_bits(PIXMAN_a8b8g8r8, W, H, peerDst.data(), W * 4);
  compare("cpu-copy present 3840x2160 (swap)", "pixman", rounds,
          [&] { SorvanBltCopyRegion(s, d, all, 0, 0, SORVAN_COPY_SWAP_RB, all, 0); },
          [&] { pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, W, H); });
  if (dst != peerDst) std::printf("WARNING: the two copies differ\n");
  pixman_image_unref(ps);
  pixman_image_unref(pd);

  // 10,000 live ranges, then churn: free every other one and allocate again.
  constexpr int kRanges = 10000;
  std::vector<uint64_t> sizes(kRanges);
  for (auto& n : sizes) n = 4096ull * (1 + rng() % 64);
  const uint64_t total = 16ull << 30;
  compare("range allocator, 10000 ranges", "multimap best fit", rounds,
          [&] {
            SorvanRangeAllocator r;
            r.Init(total);
            std::vector<ULONGLONG> at(kRanges);
            for (int i = 0; i < kRanges; ++i) r.Allocate(sizes[i], 0, &at[i]);
            for (int i = 0; i < kRanges; i += 2) r.Free(at[i], sizes[i]);
            for (int i = 0; i < kRanges; i += 2) r.Allocate(sizes[(i + 1) % kRanges], 0, &at[i]);
            r.Clear();
          },
          [&] {
            TreeBestFit t(total);
            std::vector<uint64_t> at(kRanges);
            for (int i = 0; i < kRanges; ++i) t.allocate(sizes[i], &at[i]);
            for (int i = 0; i < kRanges; i += 2) t.free(at[i], sizes[i]);
            for (int i = 0; i < kRanges; i += 2) t.allocate(sizes[(i + 1) % kRanges], &at[i]);
          });
  return 0;
}
