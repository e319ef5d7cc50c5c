#pragma once
// What both renderer harnesses start with: the 3D driver booted in the harness machine, the
// process's GDI, and a Venus renderer whose allocations are that process's user memory.
#include <cstdlib>
#include <memory>

#include "guest/harness/Gdi32.h"
#include "guest/harness/Kernel.h"
#include "guest/vulkan-icd/virtgpu_d3dkmt.h"

namespace vulkanfuzz {

// `Chain` has `machine`, `gdi`, `instance`, `allocator` and `renderer`; the process is fixed per
// harness, so the allocation callbacks need no state beyond the chain.
template <uint32_t Process, typename Chain>
void startRenderer(Chain* c) {
  if (c->machine.boot() != STATUS_SUCCESS) std::abort();
  c->gdi = std::make_unique<guestharness::Gdi32>(*c->machine.display, Process);
  guestharness::Kernel::setCurrentProcess(Process);
  c->instance.log = [](void*, const char*) {};
  c->allocator.pUserData = c;
  c->allocator.pfnAllocation = [](void* self, size_t size, size_t, int) -> void* {
    void* p = std::malloc(size);
    if (p) static_cast<Chain*>(self)->machine.kernel.addUserRange(Process, p, size);
    return p;
  };
  c->allocator.pfnFree = [](void* self, void* p) {
    static_cast<Chain*>(self)->machine.kernel.removeUserRange(Process, p);
    std::free(p);
  };
  if (vn_renderer_create_virtgpu(&c->instance, &c->allocator, &c->renderer) != VK_SUCCESS) std::abort();
}

}  // namespace vulkanfuzz
