// Seamless mode's per-frame and per-drag-event costs on the host side.
// - One guest frame of 2560 x 1440 shown as 10 seamless windows: the frame goes into each
//   panel's layer and every panel's surface view is repainted with its crop; reported against
//   one memcpy of the whole frame.
// - One mouse event of a title-bar drag: the predicted guest rectangle and the panel moved to
//   its Mac frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pivla/seamless/CoherenceController.h"
#include "pivla/window/tests/FakeToolsInstaller.h"
#include "pivla/seamless/tests/FakeCoherenceDisplay.h"
#include "pivla/seamless/tests/FakeCoherenceHost.h"
#include "pivla/tools/tests/FakeToastPoster.h"
#include "platform/runloop/TestLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewDisplay.h"
#include "vmm/seamless/CoherenceDragPredictor.h"

namespace {

using namespace pivla;
constexpr int kW = 2560, kH = 1440;

// A guest agent at protocol 5 that takes every message and keeps none.
class BenchAgent : public CoherenceAgent {
 public:
  bool ready() const override { return true; }
  std::optional<int64_t> guestVersion() const override { return 5; }
  bool send(const davoz::AgentMessage&) override { return true; }
  bool requestDisplay(int64_t, int64_t, std::optional<int64_t>) override { return false; }
};

struct Scene {
  runloop::TestLoop loop;
  BenchAgent agent;
  FakeCoherenceHost host;
  FakeCoherenceDisplay display;
  windowtest::FakeToolsInstaller tools;
  FakeToastPoster toasts;
  std::shared_ptr<surface::IOSurface> frame;
  std::shared_ptr<CoherenceController> controller;

  Scene() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::NSApplication::shared();
    ui::NSScreen s;
    s.frame = CGRect(0, 0, kW, kH);
    s.visibleFrame = s.frame;
    s.backingScaleFactor = 1;
    s.displayID = 1;
    ui::NSScreen::setScreensForTesting({s});
    display.scaleIsBacking = true;
    CoherenceController::Parts parts(agent, host, display, tools, toasts);
    parts.settings = WindowSettings::fromEnvironment({{"HV_COHERENCE_ANIMATION", "0"}}, "/tmp");
    controller = CoherenceController::make(nullptr, parts);
    frame = surface::IOSurface::make({.width = kW, .height = kH, .pixelFormat = surface::IOSurface::formatBGRA});
    controller->start();
    controller->frameArrived(frame, kW, kH);
    davoz::GuestWindowList list;
    list.screenW = kW;
    list.screenH = kH;
    list.foreground = 10;
    // Ten overlapping windows of 800 x 600 across the display.
    for (int i = 1; i <= 10; ++i) {
      davoz::GuestWindowInfo w;
      w.id = i;
      w.x = 150 * (i - 1);
      w.y = 70 * (i - 1);
      w.width = 800;
      w.height = 600;
      w.z = 10 - i;
      w.title = "Pencere " + std::to_string(i);
      list.windows.push_back(w);
    }
    controller->handleAgentMessage(davoz::AgentMessage{davoz::AgentMessage::Windows{list}});
    loop.advance(1.0);
  }
  ~Scene() { controller->stop(false, CoherenceController::ExitReason::user); }

  // The guest changed a row; the frame reaches the panels, which repaint their crops.
  void present(uint32_t n) {
    frame->lock(false);
    std::memset(frame->baseAddress() + size_t(n % kH) * size_t(frame->bytesPerRow()), int(n & 0xff),
                size_t(frame->bytesPerRow()));
    frame->unlock(false);
    controller->frameArrived(frame, kW, kH);
    for (auto& [id, p] : controller->windows) {
      p->surfaceView->layer()->setContentsChanged();
      benchmark::DoNotOptimize(ui::cacheDisplay(*p->surfaceView));
    }
  }
};

double memcpySeconds(size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  const int n = 20;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_TenPanelsPerFrame(benchmark::State& state) {
  Scene scene;
  if (scene.controller->windows.size() != 10) {
    state.SkipWithError("the ten windows did not become panels");
    return;
  }
  const double copy = memcpySeconds(size_t(scene.frame->bytesPerRow()) * kH);
  uint32_t n = 0;
  for (auto _ : state) scene.present(n++);
  state.counters["memcpy_ms"] = copy * 1e3;
  state.counters["frame_over_memcpy"] =
      benchmark::Counter(double(state.iterations()) * copy, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DragPredictionPerMouseEvent(benchmark::State& state) {
  Scene scene;
  auto panel = scene.controller->windows.at(10);
  const auto g = *scene.controller->geometry;
  davoz::CoherenceDragPredictor predictor;
  const davoz::VDisplayPCI::Rect start{1350, 630, 800, 600};
  double now = 10;
  predictor.mouseDown(10, {1400, 645}, start, now, true, false);
  int64_t n = 0;
  for (auto _ : state) {
    now += 0.008;
    // Back and forth along the title bar, always past the engage distance.
    const double x = 1410 + double(n++ % 100) * 2;
    if (auto r = predictor.mouseDragged({x, 645}, now)) panel->setFrame(g.macFrame(r->x, r->y, r->width, r->height));
  }
  if (!predictor.active()) state.SkipWithError("the drag never engaged");
}

}  // namespace

BENCHMARK(BM_TenPanelsPerFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DragPredictionPerMouseEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
