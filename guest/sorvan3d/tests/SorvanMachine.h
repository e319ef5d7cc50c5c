#pragma once
// The driver loaded into the display-kernel harness over our own virtio GPU on fake guest RAM.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "guest/harness/DisplayKernel.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/gpu3d/GPU3DRenderer.h"
#include "vmm/gpu3d/VirtioGPU3DLayer.h"
#include "vmm/testsupport/VirtioGPUDriver.h"

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath);

namespace sorvantest {

using guestharness::DisplayKernel;
using guestharness::Kernel;
using guestharness::RegistryValue;

inline constexpr uint64_t kRAM = 0x4000'0000;
inline constexpr uint64_t kRAMSize = 128ull << 20;
// The GPU's settings with its 3D layer on, through `renderer`, and its host-visible window's
// size when given.
inline davoz::VirtioGPUSettings gpuWith3D(const std::string& renderer = "loopback",
                                          std::optional<uint64_t> hostVisibleMiB = std::nullopt) {
  davoz::VirtioGPUSettings s;
  s.gpu3d.enabled = true;
  s.gpu3d.renderer = renderer;
  s.gpu3d.hostVisibleMiB = hostVisibleMiB;
  return s;
}
inline const davoz::VirtioGPUSettings kLoopback = gpuWith3D();

struct Frame {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
};

struct Shape {
  int width = 1024, height = 768;
  bool renderOnly = false;
  uint32_t classCode = 0x030000;  // VGA-compatible: the driver takes over the firmware display
  davoz::VirtioGPU3D::Factory gpu3d = davoz::VirtioGPU3D::make;
};

// The loopback 3D layer offering a Venus capset, so contexts (and host blobs) can be created
// without a real renderer.
inline std::shared_ptr<davoz::VirtioGPU3D> venusLoopback(const davoz::GPU3DSettings& settings,
                                                         davoz::GuestMemory&) {
  auto config = davoz::GPU3DConfig::from(settings);
  if (!config) return nullptr;
  auto renderer = std::make_shared<davoz::LoopbackGPU3DRenderer>(
      std::vector<davoz::GPU3DCapset>{davoz::GPU3DCapset{4, 0, {1, 2, 3, 4}}}, 4096);
  return davoz::VirtioGPU3DLayer::create(*config, renderer, 4096);
}

// Marks [p, p + n) as memory of the calling thread's process while it lives, as a user-mode
// driver's command buffer is: the driver reads such memory only through the guarded user copy.
struct UserMemory {
  UserMemory(Kernel& k, const void* p, size_t n)
      : kernel(k), process(Kernel::currentProcess()), at(n ? const_cast<void*>(p) : nullptr) {
    if (at) kernel.addUserRange(process, at, n);
  }
  ~UserMemory() {
    if (at) kernel.removeUserRange(process, at);
  }
  UserMemory(const UserMemory&) = delete;
  UserMemory& operator=(const UserMemory&) = delete;
  Kernel& kernel;
  const uint32_t process;
  void* const at;
};

struct Machine {
  explicit Machine(davoz::VirtioGPUSettings settings, bool msix = false, Shape shape = {},
                   DisplayKernel::Options o = {}) {
    settings.layout = davoz::VirtioPCILayout::compact;
    // Timers run on the manual clock: a test steps the vertical-sync tick itself.
    kernel.timers().useManualClock(1'000'000);
    device = davoz::VirtioGPU::make(shape.width, shape.height, 96, false, shape.renderOnly, settings,
                                    shape.gpu3d ? shape.gpu3d(settings.gpu3d, memory) : nullptr);
    device->setFrameSink(davoz::FrameSink::calling([this](std::span<const uint8_t> p, int w, int h) {
      std::lock_guard guard(frameLock);
      frames.push_back({{p.begin(), p.end()}, w, h});
      frameArrived.notify_all();
    }));
    o.msix = msix;
    o.interrupts = DisplayKernel::Interrupts::make();
    window = davoz::VirtioPCIWindow::make(memory, device, o.interrupts->forSlot(o.slot),
                                            davoz::VirtioGPUPCI::placement(*device, settings, msix, shape.classCode));
    display = std::make_unique<DisplayKernel>(kernel, window, o);
    // The host-visible window: blobs the 3D layer maps there are reached through the harness's
    // mappings of the window's addresses.
    if (auto layer = device->gpu3d()) {
      DisplayKernel* d = display.get();
      layer->mapper = [d](uint8_t* host, uint64_t gpa, int64_t size) { return d->mapWindow(host, gpa, size); };
      layer->unmapper = [d](uint64_t gpa, int64_t size) { d->unmapWindow(gpa, size); };
    }
  }
  ~Machine() {
    if (auto layer = device->gpu3d()) {
      layer->mapper = nullptr;
      layer->unmapper = nullptr;
    }
    display.reset();
    device.reset();
  }

  SorvanAdapter& adapter() { return *static_cast<SorvanAdapter*>(display->context()); }
  NTSTATUS boot() {
    NTSTATUS s = DriverEntry(nullptr, nullptr);
    if (!NT_SUCCESS(s)) return s;
    s = display->addDevice();
    if (!NT_SUCCESS(s)) return s;
    return display->startDevice();
  }
  // Removal must give back every allocation, mapping and thread.
  void removeAndCheckClean() {
    EXPECT_EQ(display->removeDevice(), STATUS_SUCCESS);
    EXPECT_EQ(kernel.liveAllocations(), 0u);
    EXPECT_EQ(kernel.liveRegisterMappings(), 0u);
    EXPECT_EQ(kernel.liveThreads(), 0);
    EXPECT_EQ(kernel.mdls().liveMdls(), 0);
    EXPECT_EQ(kernel.mdls().lockedMdls(), 0);
    EXPECT_EQ(kernel.mdls().liveMappings(), 0);
    EXPECT_EQ(kernel.openKeys, 0);
    EXPECT_EQ(kernel.timers().armedTimers(), 0);
    EXPECT_EQ(kernel.timers().resolutionHolds(), 0);
    EXPECT_EQ(display->liveRamMappings(), 0);
    EXPECT_EQ(display->liveWindowMappings(false), 0) << "kernel mappings of the host-visible window";
    EXPECT_EQ(display->liveWindowMappings(true), 0) << "user mappings of the host-visible window";
    EXPECT_EQ(display->liveHandleHolds(), 0);
    EXPECT_EQ(kernel.processReferences(), 0) << "process references left";
    EXPECT_TRUE(kernel.bugChecks().empty());
    auto a = kernel.assertions();
    EXPECT_TRUE(a.empty()) << (a.empty() ? "" : a.front());
  }
  // Forgets the frames shown so far, the kernel's lines and assertions, the display kernel's
  // records and the submissions and transfers a loopback renderer keeps: a fuzz harness that runs
  // without end keeps only each input's. With nothing running (after settle()).
  void forgetRecords() {
    {
      std::lock_guard guard(frameLock);
      frames = {};
    }
    kernel.clearLines();
    kernel.clearAssertions();
    display->clearRecords();
    auto* layer = dynamic_cast<davoz::VirtioGPU3DLayer*>(device->gpu3d().get());
    if (auto* loopback = layer ? dynamic_cast<davoz::LoopbackGPU3DRenderer*>(layer->renderer().get()) : nullptr) {
      loopback->submissions = {};
      loopback->transfers = {};
    }
  }
  // Waits until the host has answered every queued request and the DPC that takes the answers
  // is done, so that nothing a request started is still running; false when `limit` passes
  // first.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (adapter().Pool().InUse() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    kernel.flushDpcs();
    return true;
  }
  bool waitForFrames(size_t n) {
    std::unique_lock guard(frameLock);
    return frameArrived.wait_for(guard, std::chrono::seconds(10), [&] { return frames.size() >= n; });
  }

  davoz::testsupport::MemfdGuestRAM memory{kRAM, kRAMSize};
  Kernel kernel{memory, kRAM + (16ull << 20), kRAMSize - (16ull << 20)};
  std::shared_ptr<davoz::VirtioGPU> device;
  std::shared_ptr<davoz::VirtioPCIWindow> window;  // the GPU's function, which keeps its queues
  std::unique_ptr<DisplayKernel> display;
  std::mutex frameLock;
  std::condition_variable frameArrived;
  std::vector<Frame> frames;
};

}  // namespace sorvantest
