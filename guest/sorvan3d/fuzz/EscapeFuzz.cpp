// The escape dispatcher: any buffer the user-mode side can hand over, with and without a device.
#include <cstring>

#include "guest/sorvan3d/fuzz/FuzzMachine.h"

// The shared machine is built before the first input, so its threads and buffers are not
// charged to an input by the leak check.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sorvanfuzz::device();
  sorvanfuzz::allocations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& m = sorvanfuzz::machine();
  if (size < 1) return 0;
  // Byte 0 picks the device handle (bit 0) and whether the allocation handle at offset 4 is
  // replaced by a live one (bit 1; bit 2 picks the blob); the rest is the private data, in a
  // buffer of exactly that size so a read past it is caught.
  bool withDevice = data[0] & 1;
  std::vector<uint8_t> buffer(data + 1, data + size);
  if ((data[0] & 2) && buffer.size() >= 8) {
    D3DKMT_HANDLE h = sorvanfuzz::allocations()[(data[0] >> 2) & 1];
    std::memcpy(&buffer[4], &h, 4);
  }
  m.display->escapeRaw(withDevice ? sorvanfuzz::device() : nullptr, buffer.empty() ? nullptr : buffer.data(),
                       static_cast<UINT>(buffer.size()));
  // A submission the escape queued ends inside the input (the DPC that takes the host's answer
  // frees its stream), and the records go with it: the input leaves nothing behind, so the
  // leak check after each input stays on.
  if (!m.settle()) std::abort();
  m.forgetRecords();
  return 0;
}
