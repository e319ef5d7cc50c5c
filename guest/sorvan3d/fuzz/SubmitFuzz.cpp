// Command submission: arbitrary DMA packet streams rendered and submitted to the device. A
// malformed stream must become a fenced no-op and every other one must complete: each input's
// fence is awaited before the next, so no submission outlives its input. The device holds a
// flip until the next vertical sync, which the harness ticks on the manual clock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "guest/sorvan3d/fuzz/FuzzMachine.h"

// The shared machine is built before the first input, so its threads and buffers are not
// charged to an input by the leak check.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sorvanfuzz::device();
  return 0;
}

namespace {

// Submits one input and waits for its fence; true when the machine must start again. The
// input's user mapping belongs to the machine's kernel, so it ends here, before any tear-down.
bool submitOne(const uint8_t* data, size_t size, uint32_t& fence) {
  auto& m = sorvanfuzz::machine();
  std::vector<uint8_t> dma(8192);
  void* priv[1] = {nullptr};
  DXGKARG_RENDER r{};
  r.pCommand = data;
  r.CommandLength = static_cast<UINT>(size);
  r.pDmaBuffer = dma.data();
  r.DmaSize = 8192;
  r.pDmaBufferPrivateData = priv;
  r.DmaBufferPrivateDataSize = 8;
  sorvantest::UserMemory commands(m.kernel, data, size);
  if (m.display->ddi().DxgkDdiRender(sorvanfuzz::device(), &r) != STATUS_SUCCESS) {
    // A stream the render DDI refuses still reaches the submission's own check, as a buffer
    // written another way would.
    auto* cmd = new SorvanCommand(&m.adapter());
    if (!cmd) std::abort();  // nothing an input leaves behind may fill the pool
    if (size) {
      cmd->m_Dma = static_cast<UCHAR*>(SorvanAlloc(size));
      if (!cmd->m_Dma) std::abort();
      std::memcpy(cmd->m_Dma, data, size);
      cmd->m_DmaSize = static_cast<ULONG>(size);
    }
    priv[0] = cmd;
    cmd->m_PrivSlot = reinterpret_cast<void* volatile*>(priv);
  }
  DXGKARG_SUBMITCOMMAND sub{};
  sub.hContext = sorvanfuzz::device();
  sub.DmaBufferSubmissionEndOffset = static_cast<UINT>(size);
  sub.pDmaBufferPrivateData = priv;
  sub.DmaBufferPrivateDataSize = 8;
  sub.SubmissionFenceId = ++fence;
  if (m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub) != STATUS_SUCCESS) std::abort();
  if (!m.kernel.bugChecks().empty()) std::abort();
  // Bounded by time, not by ticks: the interrupt and DPC threads report the fence.
  const std::string refused = "GPU timeline response failed owner=sorvan3d fence=" + std::to_string(fence) + " ";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int ticks = 0;; ++ticks) {
    DXGKARG_QUERYCURRENTFENCE q{};
    m.display->ddi().DxgkDdiQueryCurrentFence(m.display->context(), &q);
    if (q.CurrentFence == fence) break;
    // A ring submission the host refused keeps its fence, and every later one of the engine,
    // until the system resets the adapter; here the machine starts again.
    if (ticks >= 2 && m.kernel.sawLine(refused)) return true;
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "fence %u never completed (current %u)\n", fence, q.CurrentFence);
      std::abort();
    }
    m.kernel.timers().advance(m.adapter().VidPN().VSyncPeriod());
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // What the fence's DPC frees is freed inside the input. Frames a flip showed are the host's,
  // not the input's; the driver's lines and the interrupt notices would pile up over a long run.
  if (!m.settle()) std::abort();
  m.forgetRecords();
  // What else the driver and device gather goes with a fresh machine now and then.
  return fence % 20000 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint32_t fence = 0;
  if (size > 8192) return 0;
  if (submitOne(data, size, fence)) {
    sorvanfuzz::tearDown();
    fence = 0;
  }
  return 0;
}
