// The render packet copy: a command buffer copied into a DMA buffer and checked as a stream.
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
  m.forgetRecords();  // what earlier inputs left would pile up over a long run
  std::vector<uint8_t> dma(size > 64 && (data[0] & 1) ? size - 1 : size);
  void* priv[1] = {nullptr};
  DXGKARG_RENDER r{};
  r.pCommand = data;
  r.CommandLength = static_cast<UINT>(size);
  r.pDmaBuffer = dma.data();
  r.DmaSize = static_cast<UINT>(dma.size());
  r.pDmaBufferPrivateData = priv;
  r.DmaBufferPrivateDataSize = 8;
  sorvantest::UserMemory commands(m.kernel, data, size);
  if (m.display->ddi().DxgkDdiRender(sorvanfuzz::device(), &r) == STATUS_SUCCESS) {
    ULONG count = 0;
    SorvanCommand::CountDmaCompletionPackets(data, data + size, 1, &count);
    // Never submitted: the next render of this slot would reclaim it; here it is freed directly.
    static_cast<SorvanCommand*>(priv[0])->Discard();
  }
  return 0;
}
