// The virtio GPU's pixel paths against one memcpy of the same bytes: TRANSFER_TO_HOST_2D of a
// 1920x1080 frame from a 4 KiB-fragmented backing, and format conversion of a full frame and of
// a 256x256 dirty rectangle. Each round times both sides back to back; prints per case the
// median of memcpy time / our time (1.0 = as fast as memcpy) and its range.
//
//   virtio_gpu_bench [rounds, default 15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/gpu3d/PixelFormats.h"
#include "vmm/display/virtiogpu/Resources2D.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/VirtioGPUDriver.h"

namespace {

using namespace davoz;
using Clock = std::chrono::steady_clock;
using D = testsupport::VirtioGPUDriver;

constexpr int W = 1920, H = 1080;
constexpr size_t kFrame = size_t{W} * H * 4;

double seconds(const std::function<void()>& body, int reps) {
  auto start = Clock::now();
  for (int i = 0; i < reps; ++i) body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* name, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-34s median %.2fx of memcpy (range %.2f-%.2f, %zu rounds)\n", name,
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size());
}

// Runs ours and memcpy alternately; ratio = memcpy time / our time.
void compare(const char* name, int rounds, int reps, const std::function<void()>& ours,
             const std::function<void()>& peer) {
  ours();
  peer();
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = seconds(ours, reps), b = seconds(peer, reps);
    ratios.push_back(b / a);
  }
  report(name, ratios);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  constexpr uint64_t base = 0x4000'0000, ramSize = 64ull << 20;
  testsupport::FakeGuestRAM memory(base, ramSize);
  testsupport::GuestRAM ram(memory, base, base + ramSize, 3);
  testsupport::VirtQueueDriver unused(ram, 16);
  D gpu(ram, unused, [] {});
  auto pages = gpu.scatteredPages(kFrame);
  std::vector<uint8_t> guest(kFrame);
  std::mt19937 rng(1);
  for (auto& b : guest) b = static_cast<uint8_t>(rng());
  gpu.writeThrough(pages, 0, guest);

  gpu::Resources2D table;
  table.create(D::create2D(1, 1, W, H), false);
  table.attachBacking(D::attachBacking(1, pages), memory);
  auto transfer = D::transfer(1, {0, 0, W, H}, 0);
  std::vector<uint8_t> src(kFrame), dst(kFrame);
  std::memcpy(src.data(), guest.data(), kFrame);

  compare("transfer 1920x1080 (4 KiB pages)", rounds, 20,
          [&] { table.transferToHost(transfer, memory); },
          [&] { std::memcpy(dst.data(), src.data(), kFrame); });

  const gpu::PixelFormat& rgba = *gpu::pixelFormat(67);
  compare("convert full frame (R8G8B8A8)", rounds, 20,
          [&] { gpu::convertPixels(rgba, src.data(), W * 4, dst.data(), W * 4, W, H); },
          [&] { std::memcpy(dst.data(), src.data(), kFrame); });

  constexpr int R = 256;
  std::vector<uint8_t> small(size_t{R} * R * 4);
  compare("convert 256x256 dirty rectangle", rounds, 2000,
          [&] {
            gpu::convertPixels(rgba, src.data() + (100 * W + 300) * 4, W * 4,
                               dst.data() + (100 * W + 300) * 4, W * 4, R, R);
          },
          [&] {
            for (size_t y = 0; y < R; ++y) {
              std::memcpy(small.data() + y * R * 4,
                          src.data() + ((100 + y) * W + 300) * 4, R * 4);
            }
          });
  return 0;
}
