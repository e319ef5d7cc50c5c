// The virtio GPU's blob scan-out in the window: the zero-copy present from guest memory into
// presenter surfaces, the splash seeing packed frames, and the vsync set-up.
#include "pivla/window/Scanout.h"

#include <sys/mman.h>

#include <thread>

#include "pivla/settings/BoardSettings.h"
#include "pivla/control/tests/StderrCapture.h"
#include "pivla/window/BootSplashController.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/surface/GPUCompute.h"
#include "vmm/testsupport/VirtioGPUDriver.h"

namespace pivla::windowtest {
namespace {

using testsupport::StderrCapture;

// Guest pages holding a picture, page aligned as guest memory is.
struct GuestPages {
  explicit GuestPages(size_t length) : length(length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = static_cast<uint8_t*>(p);
  }
  ~GuestPages() { ::munmap(base, length); }
  uint8_t* base;
  size_t length;
};

class ScanoutTest : public WindowTest {
 protected:
  davoz::VirtioGPU::ScanoutBlobFrame frameOf(GuestPages& pages, int w, int h, int64_t stride) {
    davoz::VirtioGPU::ScanoutBlobFrame f;
    f.base = pages.base;
    f.length = int64_t(pages.length);
    f.offset = 0;
    f.stride = stride;
    f.width = w;
    f.height = h;
    f.owner = std::make_shared<int>(0);
    f.done = [this] { ++dones; };
    return f;
  }
  // Blits finish on the GPU's own thread.
  bool waitForDones(int n) {
    for (int i = 0; i < 1000 && dones.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return dones.load() == n;
  }
  std::atomic<int> dones{0};
};

TEST_F(ScanoutTest, AFrameIsBlittedFromGuestMemoryIntoASurfaceAndCommitted) {
  auto presenter = std::make_shared<davoz::FrameSurfacePresenter>(std::nullopt);
  std::vector<std::pair<int, int>> presented;
  std::vector<uint8_t> firstPixel;
  presenter->onPresent = [&](const davoz::FrameSurfacePresenter::Frame& f) {
    presented.push_back({f.width, f.height});
    return true;
  };
  auto blitter = davoz::MetalScanoutBlitter::make(surface::GPUDevice::systemDefault(), 4096);
  ASSERT_TRUE(blitter);
  const int w = 64, h = 32;
  GuestPages pages(64 * 1024);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = pages.base + y * 512 + x * 4;  // rows wider than the picture
      p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 0;
    }
  ASSERT_TRUE(GuestWindow::presentScanoutBlob(frameOf(pages, w, h, 512), presenter, blitter, nullptr, nullptr));
  ASSERT_TRUE(waitForDones(1));
  auto snap = presenter->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->width, w);
  EXPECT_EQ(snap->bytes[0], 10);
  EXPECT_EQ(snap->bytes[2], 30);
  EXPECT_EQ(snap->bytes[3], 255);  // forced opaque
}

TEST_F(ScanoutTest, TheSplashSeesOnlyPackedFramesThatFitTheirRegion) {
  open();
  const auto& slot = parts.controller->splashSlot();
  auto splash = BootSplashController::start(parts.view, "Ofis", {}, false, nullptr, slot);
  auto presenter = std::make_shared<davoz::FrameSurfacePresenter>(std::nullopt);
  auto blitter = davoz::MetalScanoutBlitter::make(surface::GPUDevice::systemDefault(), 4096);
  ASSERT_TRUE(blitter);
  GuestPages pages(64 * 1024);
  std::fill_n(pages.base, pages.length, uint8_t(200));
  // Padded rows: blitted, not sampled; the splash stays. A refused frame (no free surface) is
  // not the present's to finish.
  int taken = 0;
  for (int i = 0; i < 4; ++i) {
    taken += GuestWindow::presentScanoutBlob(frameOf(pages, 64, 32, 512), presenter, blitter, nullptr, slot);
    loop.advance(0.5);
  }
  EXPECT_FALSE(splash->reason());
  // Packed rows: two bright samples end it.
  for (int i = 0; i < 3; ++i) {
    taken += GuestWindow::presentScanoutBlob(frameOf(pages, 64, 32, 256), presenter, blitter, nullptr, slot);
    loop.advance(0.5);
  }
  EXPECT_EQ(splash->reason(), BootSplashController::Reason::frames);
  EXPECT_GT(taken, 0);
  EXPECT_TRUE(waitForDones(taken));
}

// With the run's counters on, each vsync tick the device handles is one "vsync" sample of the
// time the handling took.
TEST_F(ScanoutTest, EachHandledVsyncTickIsTimed) {
  davoz::testsupport::MemfdGuestRAM memory(0x4000'0000, 1 << 20);
  const std::map<std::string, std::string> env{{"HV_GPU_BLOB", "1"}};
  auto gpu = davoz::VirtioGPU::make(1024, 768, 0, false, false, pivla::settings::readVirtioGPUSettings(env), nullptr);
  davoz::HVPerf::Counters perf(true);
  StderrCapture err;
  auto link = GuestWindow::setupScanout(nullptr, gpu, WindowSettings::fromEnvironment(env, "/home/u").presenter, nullptr,
                                        nullptr, &perf);
  ASSERT_TRUE(link);
  loop.advance(0.1);
  ASSERT_GT(link->ticker()->displayTicks(), 3);
  // The ticks are handled on the device's own queue.
  int64_t count = 0;
  uint64_t total = 0;
  for (int i = 0; i < 2000 && count < 3; ++i) {
    auto t = perf.vsync().takeTotals();
    count += t.count;
    total += t.total;
    if (count < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  link->ticker()->stop();
  EXPECT_GE(count, 3);
  EXPECT_GT(total, 0u) << "the handling was timed, not counted as nothing";
}

TEST_F(ScanoutTest, WhatIsSetUpForWhichDevice) {
  davoz::testsupport::MemfdGuestRAM memory(0x4000'0000, 1 << 20);
  struct Case {
    std::map<std::string, std::string> env;
    bool presenter;
    const char* line;  // nothing: no set-up at all
  } cases[] = {
      {{}, true, nullptr},
      {{{"HV_GPU_BLOB", "1"}}, true, "[gpu] scanout present: zero_copy=true vsync=true\n"},
      {{{"HV_GPU_BLOB", "1"}}, false, "[gpu] scanout present: zero_copy=false vsync=true\n"},
      {{{"HV_GPU_BLOB", "1"}, {"HV_GPU_VSYNC", "0"}, {"HV_GPU_ZEROCOPY", "0"}}, true,
       "[gpu] scanout present: zero_copy=false vsync=false\n"},
  };
  for (const auto& c : cases) {
    auto gpu =
        davoz::VirtioGPU::make(1024, 768, 0, false, false, pivla::settings::readVirtioGPUSettings(c.env), nullptr);
    auto presenter = c.presenter ? std::make_shared<davoz::FrameSurfacePresenter>(std::nullopt) : nullptr;
    StderrCapture err;
    auto link = GuestWindow::setupScanout(presenter, gpu, WindowSettings::fromEnvironment(c.env, "/home/u").presenter, nullptr,
                                          nullptr);
    const std::string text = err.text();
    EXPECT_EQ(text, c.line ? c.line : "");
    const bool vsync = c.line && std::string(c.line).find("vsync=true") != std::string::npos;
    EXPECT_EQ(bool(link), vsync);
    EXPECT_EQ(gpu->flipPacing(), vsync);
    if (link) {
      // The display link ticks the ticker.
      loop.advance(0.1);
      EXPECT_GT(link->ticker()->displayTicks(), 3);
      link->ticker()->stop();
    }
  }
}

}  // namespace
}  // namespace pivla::windowtest
