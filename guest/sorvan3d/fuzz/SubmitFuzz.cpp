// Command submission: arbitrary DMA packet streams rendered and submitted to the device. A
// malformed stream must become a fenced no-op; a well-formed one may wait on the host (a 3D
// transfer for a context that does not exist is held there), so completion is not awaited.
#include <cstdlib>
#include <cstring>

#include "guest/sorvan3d/fuzz/FuzzMachine.h"

// The shared machine is built before the first input, so its threads and buffers are not
// charged to an input by the leak check.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sorvanfuzz::device();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& m = sorvanfuzz::machine();
  static uint32_t fence = 0;
  if (size > 8192) return 0;
  std::vector<uint8_t> dma(8192);
  void* priv[1] = {nullptr};
  DXGKARG_RENDER r{};
  r.pCommand = data;
  r.CommandLength = static_cast<UINT>(size);
  r.pDmaBuffer = dma.data();
  r.DmaSize = 8192;
  r.pDmaBufferPrivateData = priv;
  r.DmaBufferPrivateDataSize = 8;
  if (m.display->ddi().DxgkDdiRender(sorvanfuzz::device(), &r) != STATUS_SUCCESS) {
    // A stream the render DDI refuses still reaches the submission's own check, as a buffer
    // written another way would.
    auto* cmd = new SorvanCommand(&m.adapter());
    if (size) {
      cmd->m_Dma = static_cast<UCHAR*>(SorvanAlloc(size));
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
  return 0;
}
