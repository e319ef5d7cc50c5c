// The guest-account record reader over arbitrary bytes: never crashes, and whatever it accepts
// encodes and decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/creation/GuestCredentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = kelto::GuestCredentials::decodeInfo(text);
  if (info) {
    auto again = kelto::GuestCredentials::decodeInfo(kelto::GuestCredentials::encodeInfo(*info));
    if (!again || !(*again == *info)) std::abort();
  }
  return 0;
}
