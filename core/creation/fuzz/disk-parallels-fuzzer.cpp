// Opens arbitrary bytes as a parallels image and reads its blocks as a conversion would.
#include "core/creation/ParallelsReader.h"
#include "core/creation/fuzz/DiskFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelto::diskfuzz::run<kelto::ParallelsReader>(data, size);
}
