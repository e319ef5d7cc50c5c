#pragma once
// The Venus back end in a fake user process of the harness: gdi32's thunks over the 3D driver
// on our virtio GPU, with the loopback 3D layer or the real virglrenderer behind it. The
// instance's allocator makes every allocation writable user memory of that process, as the
// driver's escapes demand of the buffers they write into.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "guest/harness/Gdi32.h"
#include "guest/harness/Venus.h"
#include "guest/harness/Win32.h"
#include "guest/sorvan3d/tests/SorvanMachine.h"
#include "guest/vulkan-icd/virtgpu_d3dkmt.h"

namespace venustest {

inline constexpr uint32_t kProcess = 700;

struct Chain {
  explicit Chain(const davoz::VirtioGPUSettings& settings = sorvantest::kLoopback,
                 davoz::VirtioGPU3D::Factory gpu3d = sorvantest::venusLoopback)
      : m(settings, false, sorvantest::Shape{.gpu3d = gpu3d}) {
    instance.log = [](void* self, const char* line) {
      auto* c = static_cast<Chain*>(self);
      std::lock_guard guard(c->logLock);
      c->lines.emplace_back(line);
    };
    instance.log_context = this;
    allocator.pUserData = this;
    allocator.pfnAllocation = [](void* self, size_t size, size_t, int) -> void* {
      auto* c = static_cast<Chain*>(self);
      if (c->failAllocation) return nullptr;
      void* p = std::malloc(size);
      if (p) c->m.kernel.addUserRange(kProcess, p, size);
      return p;
    };
    allocator.pfnFree = [](void* self, void* p) {
      static_cast<Chain*>(self)->m.kernel.removeUserRange(kProcess, p);
      std::free(p);
    };
  }
  ~Chain() { guestharness::Kernel::setCurrentProcess(4); }

  NTSTATUS boot() {
    NTSTATUS s = m.boot();
    gdi = std::make_unique<guestharness::Gdi32>(*m.display, kProcess);
    guestharness::Kernel::setCurrentProcess(kProcess);
    return s;
  }
  VkResult create() { return vn_renderer_create_virtgpu(&instance, &allocator, &renderer); }
  virtgpu& gpu() { return *reinterpret_cast<virtgpu*>(renderer); }
  void destroy() {
    if (renderer) renderer->ops.destroy(renderer, &allocator);
    renderer = nullptr;
  }
  bool logged(const std::string& text) {
    std::lock_guard guard(logLock);
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string log() {
    std::lock_guard guard(logLock);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }
  size_t count(const std::string& text) {
    std::lock_guard guard(logLock);
    size_t n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // The driver, the process's handles and the removal leave nothing behind.
  void removeAndCheckClean() {
    // Work still in the device at stop would lose its completion: let the submits come back.
    for (int i = 0; i < 2000 && m.adapter().Pool().InUse() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m.kernel.flushDpcs();
    EXPECT_EQ(gdi->openAdapters(), 0);
    EXPECT_EQ(gdi->liveDevices(), 0);
    EXPECT_EQ(gdi->liveContexts(), 0);
    EXPECT_EQ(gdi->liveSyncObjects(), 0);
    EXPECT_EQ(gdi->loadedModules(), 0);
    EXPECT_EQ(gdi->liveResources(), 0);
    EXPECT_EQ(win32.openHandles(), 0);
    EXPECT_EQ(win32.openDescriptors(), 0);
    EXPECT_EQ(win32.loadedModules(), 0);
    EXPECT_EQ(win32.liveDCs(), 0);
    EXPECT_EQ(win32.liveBitmaps(), 0);
    EXPECT_EQ(venus.liveCaches(), 0);
    EXPECT_EQ(venus.liveMemories(), 0);
    EXPECT_EQ(venus.liveRings(), 0);
    EXPECT_EQ(m.display->liveAllocations(), 0);
    guestharness::Kernel::setCurrentProcess(4);
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }

  sorvantest::Machine m;
  std::unique_ptr<guestharness::Gdi32> gdi;
  guestharness::Win32 win32;
  guestharness::Venus venus;
  vn_instance instance{};
  VkAllocationCallbacks allocator{};
  vn_renderer* renderer = nullptr;
  bool failAllocation = false;
  std::mutex logLock;
  std::vector<std::string> lines;
};

}  // namespace venustest
