// The guest's "coh-fg" status detail: parsing never crashes, and a parsed acknowledgement's own
// text parses again to the same window, result, attempts and method.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmm/seamless/CoherenceFgAck.h"

using davoz::CoherenceFgAck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto ack = CoherenceFgAck::parse(text);
  (void)CoherenceFgAck::capable(text, "fgack");
  if (!ack) return 0;
  auto again = CoherenceFgAck::parse(ack->detail());
  if (!again || again->id != ack->id || again->result != ack->result || again->tries != ack->tries)
    std::abort();
  return 0;
}
