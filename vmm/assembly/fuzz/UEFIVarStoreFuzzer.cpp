// Reads arbitrary bytes as a firmware variable store, as one from a VM bundle would be. Either
// input is refused with the store's own error, or a resolution can be set and found again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vmm/assembly/UEFIVarStore.h"

using namespace davoz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any byte read past the end is a heap overflow the sanitizer sees.
  std::vector<uint8_t> image(data, data + size);
  try {
    (void)UEFIVarStore::platformConfig(image);
    std::vector<uint8_t> out = UEFIVarStore::settingPlatformConfig(image, 1280, 800);
    if (out.size() != image.size()) std::abort();
    // Bytes after a malformed record may hold another setting, so only its presence is certain.
    if (!UEFIVarStore::platformConfig(out)) std::abort();
  } catch (const UEFIVarStore::Error&) {
  }
  return 0;
}
