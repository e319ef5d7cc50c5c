/*
 * Copies a guest framebuffer into a tightly packed shadow and passes the shadow to the frame sink
 * when it has changed. A valid configuration write stores the mode and asks for a forced frame;
 * scanLoop then calls scanOut periodically, which takes a copy of the mode and flags under lock_
 * and does the copying under scanLock_. The force and quiet flags are one-shot requests from other
 * threads: force delivers a frame even if no row changed, quiet refreshes the shadow without
 * delivering. The loop holds the object only during a pass, so dropping the last reference ends
 * the thread.
 */
#include "vmm/machine/Ramfb.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "base/Worker.h"
#include "vmm/machine/HVPerf.h"
#include "vmm/machine/FwCfg.h"

namespace davoz {

namespace {
uint64_t loadBE(std::span<const uint8_t> p, size_t at, int width) {
  uint64_t v = 0;
  // Most significant byte first: 00 00 03 20 becomes 0x320, which is 800.
  for (int i = 0; i < width; ++i) v = (v << 8) | p[at + i];
  return v;
}
}  // namespace

Ramfb::Ramfb(std::weak_ptr<GuestMemory> memory, Options options)
    : mem_(std::move(memory)), changeDetection_(options.changeDetection), trace_(options.trace),
      perf_(options.perf) {}

Ramfb::~Ramfb() { stopScanning(); }

void Ramfb::stopScanning() {
  {
    // The scan-out thread ends after it sees the release; wake it from its sleep.
    std::lock_guard<std::mutex> lock(wake_->lock);
    wake_->released = true;
    wake_->cv.notify_all();
  }
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(threadLock_);
    // Moved out under the lock, so a second stop finds an empty thread and the join happens
    // without threadLock_ held.
    thread = std::move(scanThread_);
  }
  // The last reference may go during a pass on the thread itself; the reaper joins it then.
  base::joinOrReap(thread);
}

void Ramfb::install(FwCfg& fwcfg) {
  std::weak_ptr<Ramfb> weak = weak_from_this();
  fwcfg.addWritableFile(fileName, configSize, [weak](const std::vector<uint8_t>& contents) {
    if (auto self = weak.lock()) self->configWritten(contents);
  });
}

// Bytes 12 to 15 are not examined. The size limits keep the later row and span products well
// inside int64_t and bound the shadow at 8192 * 8192 * 4 bytes, 256 MiB.
std::optional<Ramfb::Config> Ramfb::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < static_cast<size_t>(configSize)) return std::nullopt;
  Config c;
  c.addr = loadBE(bytes, 0, 8);
  c.fourcc = static_cast<uint32_t>(loadBE(bytes, 8, 4));
  c.width = static_cast<int64_t>(loadBE(bytes, 16, 4));
  c.height = static_cast<int64_t>(loadBE(bytes, 20, 4));
  c.stride = static_cast<int64_t>(loadBE(bytes, 24, 4));
  if (c.addr == 0 || c.fourcc != fourccXRGB8888) return std::nullopt;
  if (c.width < 1 || c.width > 8192 || c.height < 1 || c.height > 8192) return std::nullopt;
  // Zero means packed rows: a width of 800 gives 3200. A stride shorter than a row is refused,
  // since rows would overlap.
  if (c.stride == 0) c.stride = c.width * 4;
  if (c.stride < c.width * 4) return std::nullopt;
  return c;
}

void Ramfb::configWritten(const std::vector<uint8_t>& contents) {
  auto parsed = parse(contents);
  if (!parsed) return;  // the previous mode stays
  {
    std::lock_guard<std::mutex> lock(lock_);
    config_ = parsed;
    // The new mode may show the same pixels as the shadow, at another address for example; forcing
    // makes it reach the sink regardless.
    forceNext_ = true;
  }
  if (trace_) {
    base::logDebug(base::LogTag::none,
                   base::format("ramfb: 0x%" PRIx64 " %" PRId64 "x%" PRId64 " stride=%" PRId64,
                                parsed->addr, parsed->width, parsed->height, parsed->stride));
  }
}

std::optional<Ramfb::Config> Ramfb::config() const {
  std::lock_guard<std::mutex> lock(lock_);
  return config_;
}

bool Ramfb::paused() const {
  std::lock_guard<std::mutex> lock(lock_);
  return paused_;
}

void Ramfb::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(lock_);
  // Only the change from paused to running forces a frame; repeating the current state has no
  // effect.
  if (paused_ && !paused) forceNext_ = true;
  paused_ = paused;
}

void Ramfb::invalidate() {
  std::lock_guard<std::mutex> lock(lock_);
  forceNext_ = true;
}

void Ramfb::handover(bool headActive, bool driverSeen) {
  std::lock_guard<std::mutex> lock(lock_);
  if (headActive) {
    paused_ = true;
    return;
  }
  if (driverSeen) {
    // The screen keeps what the display driver last showed until the framebuffer changes.
    quietNext_ = true;
    forceNext_ = false;
  } else if (paused_) {
    // No driver has drawn, so the firmware's picture is sent again. If the scan-out was not
    // paused, nothing needs redrawing.
    forceNext_ = true;
  }
  paused_ = false;
}

// The result is a range, not a list: if only rows 2 and 5 differ it is {2, 5}, although 3 and 4
// were not copied. Padding beyond rowBytes in the source is ignored.
std::optional<std::pair<int64_t, int64_t>> Ramfb::syncRows(const uint8_t* src, int64_t srcStride,
                                                           uint8_t* dst, int64_t rowBytes,
                                                           int64_t height) {
  std::optional<std::pair<int64_t, int64_t>> changed;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* s = src + y * srcStride;
    uint8_t* d = dst + y * rowBytes;
    if (std::memcmp(s, d, static_cast<size_t>(rowBytes)) == 0) continue;
    std::memcpy(d, s, static_cast<size_t>(rowBytes));
    if (!changed) changed.emplace(y, y);
    changed->second = y;
  }
  return changed;
}

bool Ramfb::scanOut() {
  std::lock_guard<std::mutex> scan(scanLock_);
  std::optional<Config> cfg;
  bool paused, force;
  {
    std::lock_guard<std::mutex> lock(lock_);
    cfg = config_;
    paused = paused_;
    force = forceNext_;
    forceNext_ = false;  // consumed even by a pass that delivers nothing
  }
  auto sink = frameSink();
  if (paused || !cfg || !sink) return false;

  int64_t rowBytes = cfg->width * 4;
  // The last row needs no padding after it: 800x600 with a stride of 4096 spans 4096 * 599 + 3200
  // = 2456704 bytes.
  int64_t span = cfg->stride * (cfg->height - 1) + rowBytes;
  auto memory = mem_.lock();
  auto src = memory ? memory->hostPointer(cfg->addr, span) : std::nullopt;
  if (!src) return false;

  bool quiet;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Taken only once the source has resolved, so a quiet request outlasts passes that return
    // early, unlike the force flag.
    quiet = quietNext_;
    quietNext_ = false;
  }
  auto copyAll = [&] {
    for (int64_t y = 0; y < cfg->height; ++y) {
      std::memcpy(shadow_.data() + y * rowBytes, *src + y * cfg->stride,
                  static_cast<size_t>(rowBytes));
    }
  };
  // The shadow can be compared only while its dimensions match the mode. A new stride alone does
  // not matter, because the shadow is packed.
  if (!shadow_.empty() && shadowW_ == cfg->width && shadowH_ == cfg->height) {
    if (quiet) {
      // Taking the current picture as the baseline means later passes deliver only what changes
      // after the handover. Quiet is tested before force and so wins over it.
      copyAll();
      framesSkipped_ += 1;
      return true;
    }
    if (force || !changeDetection_.load()) {
      copyAll();
    } else if (!syncRows(*src, cfg->stride, shadow_.data(), rowBytes, cfg->height)) {
      framesSkipped_ += 1;
      return true;
    }
  } else {
    shadow_.assign(static_cast<size_t>(rowBytes * cfg->height), 0);
    shadowW_ = cfg->width;
    shadowH_ = cfg->height;
    copyAll();
    if (quiet) {
      framesSkipped_ += 1;
      return true;
    }
  }
  framesSent_ += 1;
  sink->frame(shadow_, static_cast<int>(cfg->width), static_cast<int>(cfg->height));
  return true;
}

void Ramfb::startScanning(double hz) {
  std::call_once(started_, [&] {
    // At 60 Hz this is 16666 microseconds. It is the wait between passes, so the time a pass takes
    // adds to the period.
    auto interval = static_cast<uint32_t>(1'000'000.0 / hz);
    std::weak_ptr<Ramfb> weak = weak_from_this();
    // The thread shares ownership of the wake state, because it still waits on it after letting go
    // of the Ramfb.
    auto wake = wake_;
    std::lock_guard<std::mutex> lock(threadLock_);
    scanThread_ = base::startThread("ramfb", base::QoS::userInteractive,
                                    [weak, wake, interval] { scanLoop(weak, wake, interval); });
  });
}

void Ramfb::scanLoop(std::weak_ptr<Ramfb> weak, std::shared_ptr<Wake> wake, uint32_t interval) {
  for (;;) {
    bool scanned;
    {
      // Held only for the pass, so that releasing the Ramfb ends the thread.
      auto self = weak.lock();
      if (!self) return;
      scanned = HVPerf::measure(self->perf_, &HVPerf::Counters::scan, [&] { return self->scanOut(); });
    }
    // With nothing to scan the loop slows eightfold: 16666 becomes 133328 microseconds, which is
    // also the longest wait before a new mode is noticed.
    uint64_t us = scanned ? interval : uint64_t{interval} * 8;
    std::unique_lock<std::mutex> lock(wake->lock);
    // The predicate catches a release made before the wait began; a timeout returns false and
    // leads to the next pass.
    if (wake->cv.wait_for(lock, std::chrono::microseconds(us), [&] { return wake->released; })) {
      return;
    }
  }
}

}  // namespace davoz
