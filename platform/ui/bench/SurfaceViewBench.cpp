// A surface view updated at 60 Hz offscreen: the time of one update (the surface changed, the
// view repainted from the surface's memory) as a ratio to one memcpy of the frame, and the
// main thread's share of a core while it keeps 60 updates a second.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace {

using namespace ui;

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Scene {
  std::shared_ptr<surface::IOSurface> s;
  std::shared_ptr<NSWindow> window;
  std::shared_ptr<NSView> view;
  uint32_t frame = 0;

  Scene(int w, int h) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    NSApplication::shared();
    s = surface::IOSurface::make({.width = w, .height = h, .pixelFormat = surface::IOSurface::formatBGRA});
    window = NSWindow::make(CGRect(0, 0, w, h), NSWindowStyle::borderless);
    view = NSView::make(CGRect(0, 0, w, h));
    view->setWantsLayer(true);
    view->layer()->setContents(s);
    window->setContentView(view);
    window->orderFront();
    target = QImage(w, h, QImage::Format_RGB32);
  }
  // The guest writes a frame (one row changes), then the view shows it.
  void update() {
    s->lock(false);
    std::memset(s->baseAddress() + size_t(frame % uint32_t(s->height())) * size_t(s->bytesPerRow()),
                int(frame & 0xff), size_t(s->bytesPerRow()));
    s->unlock(false);
    ++frame;
    view->layer()->setContentsChanged();
    // Paints now, from the surface's memory, into a window-sized picture as a backing store
    // would (the offscreen platform does not expose windows for repaint()).
    view->backing().widget->render(&target);
  }
  QImage target;
};

double memcpySeconds(size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  auto t0 = std::chrono::steady_clock::now();
  int n = 20;
  for (int i = 0; i < n; ++i) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_SurfaceViewUpdate(benchmark::State& state) {
  int w = int(state.range(0)), h = int(state.range(1));
  Scene scene(w, h);
  double copy = memcpySeconds(size_t(scene.s->bytesPerRow()) * size_t(h));
  uint64_t draws = scene.view->layer()->drawCount();
  for (auto _ : state) scene.update();
  if (scene.view->layer()->drawCount() - draws != uint64_t(state.iterations()))
    state.SkipWithError("the view did not draw every update");
  state.counters["memcpy_ms"] = copy * 1e3;
  state.counters["update_over_memcpy"] = benchmark::Counter(
      double(state.iterations()) * copy, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One second of updates at 60 Hz: the main thread's CPU time over the wall time.
void BM_SurfaceViewAt60Hz(benchmark::State& state) {
  int w = int(state.range(0)), h = int(state.range(1));
  Scene scene(w, h);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpu0 = threadCpuSeconds();
    for (int i = 0; i < 60; ++i) {
      scene.update();
      std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * (i + 1)));
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["main_thread_core_share"] = (threadCpuSeconds() - cpu0) / wall;
  }
}

}  // namespace

BENCHMARK(BM_SurfaceViewUpdate)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurfaceViewAt60Hz)->Args({1920, 1080})->Args({3840, 2160})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
