// Reads arbitrary text as a suspend image's info text. A display entry that parses must come back
// equal after being written into the text again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmm/display/SuspendDisplayState.h"

using namespace davoz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string info(reinterpret_cast<const char*>(data), size);
  auto state = SuspendDisplayState::parse(info);
  if (!state) return 0;
  auto again = SuspendDisplayState::parse(state->appended(info));
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
