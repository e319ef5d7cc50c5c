// Opens arbitrary bytes as a qcow2 image and reads its blocks as a conversion would.
#include "core/creation/Qcow2Reader.h"
#include "core/creation/fuzz/DiskFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelto::diskfuzz::run<kelto::Qcow2Reader>(data, size);
}
