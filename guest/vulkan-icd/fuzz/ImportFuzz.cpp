// Device memory from a shared-resource handle: allocation chains of any records (looping ones
// too), any handle, any host answers (resource type bits, image requirements) and any count of
// allocations the display kernel reports for the resource, through Venus's vkAllocateMemory,
// the back end's import and gdi32's resource thunks down to the 3D driver. Whatever happens,
// the import leaves no opened resource and no memory object behind once the memory is freed.
//
// Input: byte 0 control (bit 0 dedicated record, bit 1 an fd record, bit 2 the chain loops,
// bit 3 synchronous host allocation, bit 4 through the window-system callback, bit 5 a handle
// nothing shares), bytes 1-4 resource type bits, 5-12 the image's size, 13-16 its type bits,
// 17 the memory type index, 18 the allocation count the query reports, then 4-byte structure
// types of further chain records (at most 8).
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/harness/Gdi32.h"
#include "guest/harness/Venus.h"
#include "guest/harness/Win32.h"
#include "guest/sorvan3d/tests/SorvanMachine.h"
#include "guest/vulkan-icd/fuzz/FuzzRenderer.h"
#include "guest/vulkan-icd/virtgpu_d3dkmt.h"
#include "guest/vulkan-icd/vn_device.h"

namespace {

constexpr uint32_t kProcess = 901;
constexpr VkImage kImage = 0x77;

struct Chain {
  sorvantest::Machine machine{sorvantest::kLoopback, false, sorvantest::Shape{.gpu3d = sorvantest::venusLoopback}};
  std::unique_ptr<guestharness::Gdi32> gdi;
  guestharness::Win32 win32;
  guestharness::Venus venus;
  vn_instance instance{};
  VkAllocationCallbacks allocator{};
  vn_renderer* renderer = nullptr;
  vn_physical_device physical{};
  vn_device device{};
  D3DKMT_HANDLE adapter = 0, textureDevice = 0, texture = 0, globalShare = 0;
};

Chain* g_chain = nullptr;

void tearDown() {
  Chain* c = g_chain;
  if (!c) return;
  guestharness::Kernel::setCurrentProcess(kProcess);
  c->venus.destroyRing(c->device.primary_ring);
  D3DKMT_DESTROYALLOCATION a{c->textureDevice, 0, &c->texture, 1};
  c->gdi->destroyAllocation(&a);
  D3DKMT_DESTROYDEVICE d{c->textureDevice};
  c->gdi->destroyDevice(&d);
  D3DKMT_CLOSEADAPTER close{c->adapter};
  c->gdi->closeAdapter(&close);
  c->renderer->ops.destroy(c->renderer, &c->allocator);
  for (int i = 0; i < 2000 && c->machine.adapter().Pool().InUse() != 0; ++i) usleep(1000);
  c->machine.kernel.flushDpcs();
  guestharness::Kernel::setCurrentProcess(4);
  c->machine.display->stopDevice();
  c->machine.display->removeDevice();
  delete c;
  g_chain = nullptr;
}

Chain& chain() {
  if (g_chain) return *g_chain;
  __lsan_disable();
  auto* c = new Chain();
  vulkanfuzz::startRenderer<kProcess>(c);
  c->physical.memory_properties.memoryTypeCount = 4;
  for (uint32_t i = 0; i < 4; ++i)
    c->physical.memory_properties.memoryTypes[i] = {
        i < 2 ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, i / 2};
  c->device.physical_device = &c->physical;
  c->device.renderer = c->renderer;
  c->device.instance = &c->instance;
  c->device.primary_ring = c->venus.createRing(c->renderer);
  if (!c->device.primary_ring) std::abort();
  // The shared texture every input imports, as Direct3D 11 makes one.
  if (!NT_SUCCESS(c->gdi->openAdapter(0, &c->adapter))) std::abort();
  D3DKMT_CREATEDEVICE d{};
  d.hAdapter = c->adapter;
  if (!NT_SUCCESS(c->gdi->createDevice(&d))) std::abort();
  c->textureDevice = d.hDevice;
  std::vector<uint8_t> record(72, 0);
  const uint32_t fields[] = {2, 1, 0xA, 64, 64, 1, 1};
  std::memcpy(record.data(), fields, sizeof fields);
  if (!NT_SUCCESS(c->gdi->createSharedAllocation(c->textureDevice, record, &c->texture, &c->globalShare)))
    std::abort();
  __lsan_enable();
  g_chain = c;
  static bool registered = false;
  if (!registered) std::atexit(tearDown);
  registered = true;
  return *c;
}

template <typename T>
T read(const uint8_t* data, size_t size, size_t at) {
  T v{};
  if (at + sizeof(T) <= size) std::memcpy(&v, data + at, sizeof(T));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  chain();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Chain& c = chain();
  const uint8_t control = read<uint8_t>(data, size, 0);
  c.venus.resourceTypeBits.clear();
  c.venus.otherResourceTypeBits = read<uint32_t>(data, size, 1);
  c.venus.imageRequirements.clear();
  c.venus.setImageRequirements(kImage, {read<uint64_t>(data, size, 5), 4096, read<uint32_t>(data, size, 13)});
  const uint8_t allocations = read<uint8_t>(data, size, 18);
  if (allocations)
    c.gdi->reportedAllocations = allocations % 4;
  else
    c.gdi->reportedAllocations.reset();
  c.device.perf_no_async_mem_alloc = (control & 8) != 0;
  HANDLE handle = reinterpret_cast<HANDLE>(uintptr_t{(control & 32) ? c.globalShare + 4 : c.globalShare});

  // The chain: further records first, then the dedicated and fd records, then the handle.
  // A record of any type is as long as the application's structure of that type would be: the
  // largest the back end reads is well inside the body. Its fields read as no descriptor and no
  // handle.
  struct AnyRecord {
    VkBaseInStructure head;
    uint8_t body[64];
  };
  std::vector<AnyRecord> extra;
  for (size_t at = 19; at + 4 <= size && extra.size() < 8; at += 4) {
    AnyRecord r{VkBaseInStructure{read<uint32_t>(data, size, at), nullptr}, {}};
    std::memset(r.body, 0xFF, sizeof r.body);
    extra.push_back(r);
  }
  wsi_memory_win32_handle_info win32{VK_STRUCTURE_TYPE_WSI_MEMORY_WIN32_HANDLE_INFO, nullptr, handle};
  VkImportMemoryFdInfoKHR fd{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, &win32, 0, -1};
  VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                                          (control & 2) ? static_cast<const void*>(&fd) : &win32, kImage, 0};
  const void* tail = (control & 1) ? static_cast<const void*>(&dedicated)
                     : (control & 2) ? static_cast<const void*>(&fd)
                                     : &win32;
  for (size_t i = extra.size(); i-- > 0;) {
    extra[i].head.pNext = static_cast<const VkBaseInStructure*>(i + 1 < extra.size() ? &extra[i + 1].head : tail);
  }
  if ((control & 4) && !extra.empty()) extra.back().head.pNext = &extra.front().head;
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, extra.empty() ? tail : &extra.front().head, 16384,
                            read<uint8_t>(data, size, 17)};

  VkDeviceMemory memory = nullptr;
  VkResult r = (control & 16) ? vn_wsi_create_image_memory_from_win32_handle(&c.device, kImage, handle, 16384, nullptr,
                                                                            &memory)
                              : vn_AllocateMemory(&c.device, &info, nullptr, &memory);
  if (r == VK_SUCCESS) {
    if (!memory) __builtin_trap();
    vn_device_memory_destroy(&c.device, memory, nullptr);
  } else if (memory) {
    __builtin_trap();
  }
  if (c.gdi->liveResources() != 0 || c.venus.liveMemories() != 0) __builtin_trap();
  // What the input started ends inside it (the DPC that takes the host's answers frees their
  // buffers) and its records go with it, so the input leaves nothing behind and the leak check
  // after each input stays on.
  if (!c.machine.settle()) std::abort();
  c.venus.forgetRecords();
  c.gdi->forgetRecords();
  c.machine.forgetRecords();
  // Every import takes a new allocation handle, and the back end's handle-indexed records grow
  // with them (handles are never reused here, as Windows would): a fresh machine now and then.
  static unsigned inputs = 0;
  if (++inputs % 2000 == 0) tearDown();
  return 0;
}
