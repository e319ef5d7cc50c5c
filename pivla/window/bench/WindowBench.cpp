// Guest frame to the window: from the frame sink to the guest view's new contents
// (the main-queue hop included), on both frame roads, at 1920x1080 and 3840x2160, as a ratio to
// one memcpy of the frame; and the main thread's share of a core while a producer thread delivers
// 60 frames a second. Offscreen; the view's paint is the UI layer's own benchmark (ui_bench).
//
//   window_bench [frames]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "pivla/window/GuestWindow.h"
#include "platform/ui/Application.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double memcpyMs(const std::vector<uint8_t>& src, int rounds) {
  std::vector<uint8_t> dst(src.size());
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto a = Clock::now();
    std::memcpy(dst.data(), src.data(), src.size());
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    asm volatile("" : : "r"(dst.data()) : "memory");
  }
  return median(t);
}

// The bench's windows never end the process.
class StayingRun final : public pivla::RunExit {
 public:
  void exit(int32_t) override {}
};

struct Run {
  double latencyMs;
  double mainShare;
};

Run measure(int w, int h, bool surfaces, int rounds) {
  base::Environment env;
  if (!surfaces) env["HV_FRAME_PRESENTER"] = "cgimage";
  auto display = std::make_shared<davoz::PresentingFrameSink>();
  display->start();
  pivla::GuestWindow::Info info;
  info.exit = std::make_shared<StayingRun>();
  info.settings = pivla::WindowSettings::fromEnvironment(env, "/tmp");
  auto parts = pivla::GuestWindow::assemble({display, nullptr, nullptr, nullptr}, info);
  auto& app = ui::NSApplication::shared();
  std::atomic<int> shown{0};
  parts.view->onContents = [&](const pivla::GuestView::Contents&) { shown.fetch_add(1); };
  std::vector<uint8_t> px(size_t(w) * h * 4, 0x40);
  // Warm up: pools, surfaces, the size change.
  for (int i = 0; i < 4; ++i) {
    display->frame(px, w, h);
    while (shown.load() <= i) app.pump();
  }
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    px[size_t(i) * 4 % px.size()] ^= 0xff;
    const int before = shown.load();
    auto a = Clock::now();
    display->frame(px, w, h);
    while (shown.load() == before) app.pump();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  // 60 frames a second from a producer thread for two seconds; the main thread pumps.
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    auto next = Clock::now();
    while (!stop.load()) {
      display->frame(px, w, h);
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
  });
  const double cpu0 = threadCpuSeconds();
  const auto wall0 = Clock::now();
  while (Clock::now() - wall0 < std::chrono::seconds(2)) {
    app.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu = threadCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  stop = true;
  producer.join();
  app.pump();
  parts.window->orderOut();
  return {median(t), cpu / wall};
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  ui::NSApplication::shared();
  std::printf("%-10s %-8s %12s %12s %8s %16s\n", "frame", "road", "latency ms", "memcpy ms", "ratio",
              "main thread 60Hz");
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    std::vector<uint8_t> src(size_t(w) * h * 4, 0x40);
    const double copy = memcpyMs(src, rounds);
    for (bool surfaces : {true, false}) {
      Run r = measure(w, h, surfaces, rounds);
      std::printf("%4dx%-5d %-8s %12.3f %12.3f %8.2f %15.1f%%\n", w, h, surfaces ? "surface" : "image",
                  r.latencyMs, copy, r.latencyMs / copy, r.mainShare * 100);
    }
  }
  return 0;
}
