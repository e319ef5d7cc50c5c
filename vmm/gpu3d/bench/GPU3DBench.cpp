// Fence-retire latency of the virglrenderer back end, from createFence of a ring fence to the
// sink, with our 1 ms poll thread (flags 0x2c2) and with the library's own fence thread
// (ASYNC_FENCE_CB, 0x3c2): both run interleaved for several rounds, each round on a fresh
// library; prints each side's median latency and the ratio poll / async with its range. Then the
// idle processor cost of the poll thread: the process's CPU time over two seconds with one
// context and nothing to do. Optional argument: the number of rounds. Run by hand.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "vmm/gpu3d/GPU3DRendererFactory.h"
#include "vmm/gpu3d/VirglRendererBackend.h"

using namespace davoz;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::shared_ptr<VirglRendererBackend> build(int32_t flags) {
  auto opened = GPU3DRendererFactory::openLibrary({VirglRendererProbe::libraryName});
  auto* library = std::get_if<GPU3DRendererFactory::OpenedLibrary>(&opened);
  if (!library) return nullptr;
  auto built = VirglRendererBackend::create(library->symbols, flags, {4}, 4096, std::nullopt,
                                            nullptr, std::chrono::milliseconds(1),
                                            [](const std::string&) {});
  auto* backend = std::get_if<std::shared_ptr<VirglRendererBackend>>(&built);
  return backend ? *backend : nullptr;
}

// Median microseconds from createFence to the sink over `count` fences.
double fenceLatency(int32_t flags, int count) {
  auto backend = build(flags);
  if (!backend) return -1;
  std::mutex lock;
  std::condition_variable done;
  uint64_t retired = 0;
  backend->setFenceRetired([&](uint32_t, std::optional<uint8_t>, uint64_t id) {
    std::lock_guard guard(lock);
    retired = std::max(retired, id);
    done.notify_all();
  });
  backend->createContext(1, 4, "bench");
  std::vector<double> samples;
  for (int i = 1; i <= count; ++i) {
    const auto start = Clock::now();
    backend->createFence(1, 0, static_cast<uint64_t>(i));
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return retired >= static_cast<uint64_t>(i); });
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(samples);
}

double processCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ::setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  std::vector<double> poll, async, ratio;
  for (int r = 0; r < rounds; ++r) {
    const double p = fenceLatency(VirglABI::defaultInitFlags, 200);
    const double a = fenceLatency(VirglABI::defaultInitFlags | VirglABI::flagAsyncFenceCB, 200);
    if (p < 0 || a < 0) {
      std::fprintf(stderr, "virglrenderer did not start\n");
      return 1;
    }
    poll.push_back(p);
    async.push_back(a);
    ratio.push_back(p / a);
  }
  std::printf("fence retire latency (median of %d rounds, 200 ring fences each)\n", rounds);
  std::printf("  poll thread 1 ms:       %8.1f us\n", median(poll));
  std::printf("  library fence thread:   %8.1f us\n", median(async));
  std::printf("  ratio poll/async:       %8.2f (range %.2f .. %.2f)\n", median(ratio),
              *std::min_element(ratio.begin(), ratio.end()),
              *std::max_element(ratio.begin(), ratio.end()));

  auto backend = build(VirglABI::defaultInitFlags);
  backend->createContext(1, 4, "idle");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = processCPUSeconds();
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = processCPUSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::printf("idle poll thread: %.2f%% of one core (%.1f ms CPU over %.1f s)\n",
              100 * cpu / wall, cpu * 1e3, wall);
  return 0;
}
