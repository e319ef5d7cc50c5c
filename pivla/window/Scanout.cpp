/*
 * Shows the guest's scan-out frames by GPU copy and turns display-link callbacks into ticks for
 * the virtual GPU. Set-up installs a callback on the device; for each blob frame, that callback
 * borrows a surface from the presenter, starts a copy into it and leaves the commit or cancel to
 * the copy's completion. Pacing takes a separate path: display link, ticker, serial queue, then
 * the device's vsyncTick. The completion and the preview source hold the presenter weakly, and the
 * tick holds the device weakly, so late work doesn't keep either alive.
 */
#include "pivla/window/Scanout.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/Log.h"
#include "pivla/window/BootSplashController.h"
#include "pivla/window/GuestWindow.h"
#include "pivla/window/BootSplashSlot.h"
#include "pivla/window/PreviewWriters.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/surface/GPUCompute.h"
#include "vmm/machine/HVPerf.h"

namespace pivla {

VsyncDisplayLink::VsyncDisplayLink(std::shared_ptr<davoz::VsyncTicker> ticker) : ticker_(std::move(ticker)) {
  // The callback captures a bare `this`, so the link must not call it after this object is gone;
  // the destructor invalidates the link for that reason.
  link_ = runloop::DisplayLink::make([this](runloop::DisplayLink& link) { step(link); });
  link_->add(runloop::RunLoopMode::common);
}

VsyncDisplayLink::~VsyncDisplayLink() { link_->invalidate(); }

void VsyncDisplayLink::step(runloop::DisplayLink& link) {
  // The gap between the two timestamps is the time to the next refresh, about 0.0083 s on a 120 Hz
  // display, so the ticker gets the current rate with each callback.
  ticker_->displayTick(link.targetTimestamp() - link.timestamp());
}

namespace GuestWindow {

namespace {

// steady_clock never runs backwards, so subtracting an earlier reading from a later one can't wrap
// the unsigned result.
uint64_t monotonicNanos() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

std::shared_ptr<const graphics::CGImage> scanoutImageOf(const std::optional<surface::Image>& image) {
  if (!image) return nullptr;
  return graphics::CGImage::create(image->width, image->height, image->bytesPerRow, graphics::PixelLayout::bgrx,
                                   image->bytes);
}

}  // namespace

bool presentScanoutBlob(const davoz::VirtioGPU::ScanoutBlobFrame& frame,
                        const std::shared_ptr<davoz::FrameSurfacePresenter>& presenter,
                        const std::shared_ptr<davoz::MetalScanoutBlitter>& blitter,
                        const std::shared_ptr<PreviewWriters>& previews,
                        const std::shared_ptr<BootSplashSlot>& splashSlot, davoz::HVPerf::Counters* perf) {
  if (frame.width < 1 || frame.height < 1 || !frame.base) return false;
  // Packed rows only: the splash samples a tight frame, and only one that lies inside the region.
  if (frame.stride == int64_t(frame.width) * 4) {
    // Widening before multiplying keeps the size from overflowing int; 1920 by 1080 gives
    // 8,294,400 bytes. The test below subtracts the offset from the length instead of adding it to
    // the size, so that can't wrap either. With a length of 8,294,400 and an offset of 4,096, only
    // 8,290,304 bytes remain: the splash is skipped, but the frame still goes to the blitter.
    uint64_t bytes = uint64_t(frame.width) * uint64_t(frame.height) * 4;
    if (frame.offset >= 0 && uint64_t(frame.offset) <= uint64_t(frame.length) &&
        bytes <= uint64_t(frame.length) - uint64_t(frame.offset)) {
      if (auto splash = splashSlot ? splashSlot->get() : nullptr) {
        splash->observeFrame(std::span<const uint8_t>(frame.base + frame.offset, size_t(bytes)), frame.width,
                             frame.height);
      }
    }
  }
  auto surface = presenter->beginFrame(frame.width, frame.height);
  if (!surface) return false;
  const uint64_t started = monotonicNanos();
  std::weak_ptr<davoz::FrameSurfacePresenter> weak = presenter;
  const int w = frame.width, h = frame.height;
  auto done = frame.done;
  const bool encoded = blitter->encode(
      frame.base, frame.length, frame.owner, frame.offset, frame.stride, w, h, surface,
      [weak, surface, w, h, started, done, previews, perf](bool ok) {
        davoz::HVPerf::add(perf, &davoz::HVPerf::Counters::gpu, monotonicNanos() - started);
        auto p = weak.lock();
        if (ok) {
          if (p) {
            p->commitFrame(surface, w, h);
            // The snapshot is taken when the source is called, not here, and a source that
            // outlives the presenter yields no picture.
            FrameSource source = [weak]() -> std::shared_ptr<const graphics::CGImage> {
              auto pp = weak.lock();
              return pp ? scanoutImageOf(pp->snapshot()) : nullptr;
            };
            if (previews) previews->offer(source);
          }
        } else if (p) {
          p->cancelFrame(surface);
        }
        // Runs after the commit or cancel, whether the copy succeeded or not and even when the
        // presenter is gone.
        if (done) done();
      });
  if (!encoded) {
    presenter->cancelFrame(surface);
    return false;
  }
  return true;
}

std::shared_ptr<VsyncDisplayLink> setupScanout(const std::shared_ptr<davoz::FrameSurfacePresenter>& presenter,
                                               const std::shared_ptr<davoz::VirtioGPU>& gpu,
                                               const WindowSettings::Presenter& settings,
                                               std::shared_ptr<PreviewWriters> previews,
                                               std::shared_ptr<BootSplashSlot> splash,
                                               davoz::HVPerf::Counters* perf) {
  if (!gpu || (!gpu->gpu3d() && !gpu->blob2D())) return nullptr;
  bool zeroCopy = false;
  if (presenter && settings.zeroCopy) {
    if (auto blitter = davoz::MetalScanoutBlitter::make(surface::GPUDevice::systemDefault(),
                                                        size_t(::sysconf(_SC_PAGESIZE)))) {
      // The callback owns the presenter and the blitter, so both live at least as long as the
      // device keeps it.
      gpu->setOnScanoutBlobFrame([presenter, blitter, previews, splash, perf](const davoz::VirtioGPU::ScanoutBlobFrame& frame) {
        bool taken = false;
        davoz::HVPerf::measure(perf, &davoz::HVPerf::Counters::frame,
                               [&] { taken = presentScanoutBlob(frame, presenter, blitter, previews, splash, perf); });
        return taken;
      });
      zeroCopy = true;
    }
  }
  std::shared_ptr<VsyncDisplayLink> link;
  if (settings.vsync) {
    auto queue = runloop::DispatchQueue::makeSerial("pivla.vsync", base::QoS::userInteractive);
    std::weak_ptr<davoz::VirtioGPU> weakGPU = gpu;
    auto ticker = std::make_shared<davoz::VsyncTicker>(1.0 / 60, monotonicNanos, [queue, weakGPU, perf] {
      // The vsync sample is the device's handling of the tick, where it runs.
      queue->async([weakGPU, perf] {
        if (auto g = weakGPU.lock())
          davoz::HVPerf::measure(perf, &davoz::HVPerf::Counters::vsync, [&] { g->vsyncTick(); });
      });
    });
    ticker->start(runloop::DispatchQueue::global(base::QoS::userInteractive));
    link = std::make_shared<VsyncDisplayLink>(ticker);
    // Set only in this branch, once the ticker has started, so that flips aren't paced without a
    // source of ticks.
    gpu->setFlipPacing(true);
  }
  base::logInfo(base::LogTag::gpu, base::format("scanout present: zero_copy=%s vsync=%s", zeroCopy ? "true" : "false",
               link ? "true" : "false"));
  return link;
}

}  // namespace GuestWindow
}  // namespace pivla
