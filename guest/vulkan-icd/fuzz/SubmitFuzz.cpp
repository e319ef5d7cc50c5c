// The user-mode submit path: batches of any length and content, with syncs and their values,
// through the Venus back end, gdi32's escape and the 3D driver's submit escape to the host.
//
// Input: per batch, one byte of control (bits 0-1 sync count, bit 2 last batch), two bytes of
// stream length (little endian, scaled by the control byte's top bits to reach the 16-bit
// boundary), eight bytes of sync value per sync, then the stream bytes (as many as remain).
#include <sanitizer/lsan_interface.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/harness/Gdi32.h"
#include "guest/harness/Venus.h"
#include "guest/sorvan3d/tests/SorvanMachine.h"
#include "guest/vulkan-icd/fuzz/FuzzRenderer.h"
#include "guest/vulkan-icd/virtgpu_d3dkmt.h"

namespace {

constexpr uint32_t kProcess = 900;

struct Chain {
  sorvantest::Machine machine{sorvantest::kLoopback, false, sorvantest::Shape{.gpu3d = sorvantest::venusLoopback}};
  std::unique_ptr<guestharness::Gdi32> gdi;
  guestharness::Venus venus;
  vn_instance instance{};
  VkAllocationCallbacks allocator{};
  vn_renderer* renderer = nullptr;
  vn_renderer_sync* syncs[3] = {};
};

Chain* g_chain = nullptr;

void tearDown() {
  Chain* c = g_chain;
  if (!c) return;
  guestharness::Kernel::setCurrentProcess(kProcess);
  for (vn_renderer_sync* s : c->syncs) c->renderer->sync_ops.destroy(c->renderer, s);
  c->renderer->ops.destroy(c->renderer, &c->allocator);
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
  for (auto& s : c->syncs)
    if (c->renderer->sync_ops.create(c->renderer, 0, 0, &s) != VK_SUCCESS) std::abort();
  __lsan_enable();
  g_chain = c;
  std::atexit(tearDown);
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  chain();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Chain& c = chain();
  std::vector<std::vector<uint8_t>> streams;
  std::vector<std::vector<uint64_t>> values;
  std::vector<vn_renderer_submit_batch> batches;
  size_t at = 0;
  while (at + 3 <= size && batches.size() < 4) {
    const uint8_t control = data[at];
    uint32_t length = uint32_t(data[at + 1]) | uint32_t(data[at + 2]) << 8;
    if (control & 0x80) length = 65523 + (length & 3);  // the boundary of the length field
    at += 3;
    const uint32_t syncCount = control & 3;
    std::vector<uint64_t> v(syncCount, 0);
    for (uint32_t i = 0; i < syncCount && at + 8 <= size; ++i, at += 8) std::memcpy(&v[i], data + at, 8);
    size_t take = std::min<size_t>(length, size - at);
    std::vector<uint8_t> stream(data + at, data + at + take);
    stream.resize(length, 0);
    at += take;
    streams.push_back(std::move(stream));
    values.push_back(std::move(v));
    batches.push_back(vn_renderer_submit_batch{nullptr, 0, 0, c.syncs, nullptr, syncCount});
    if (control & 4) break;
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    batches[i].cs_data = streams[i].data();
    batches[i].cs_size = streams[i].size();
    batches[i].sync_values = values[i].data();
  }
  vn_renderer_submit submit{nullptr, 0, batches.data(), static_cast<uint32_t>(batches.size())};
  c.renderer->ops.submit(c.renderer, &submit);
  // The submission ends inside the input: its buffers are freed by the DPC that takes the host's
  // answer, and its records go with it, so the input leaves nothing and the leak check after
  // each input stays on.
  if (!c.machine.settle()) std::abort();
  c.venus.forgetRecords();
  c.gdi->forgetRecords();
  c.machine.forgetRecords();
  return 0;
}
