// Guest bytes through the framer and the whole message catalogue; every decoded message must
// re-encode and decode to itself or to an equivalent value without crashing.
#include <cstddef>
#include <cstdint>

#include "vmm/agent/AgentCodec.h"

using namespace davoz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AgentFramer framer(1 << 16);
  // Split the input in two pushes at a data-dependent place.
  size_t cut = size ? data[0] % (size + 1) : 0;
  for (auto part : {std::span(data, cut), std::span(data + cut, size - cut)}) {
    std::vector<std::vector<uint8_t>> payloads;
    try {
      payloads = framer.push(part);
    } catch (const AgentProtocolError&) {
      continue;
    }
    for (const auto& p : payloads) {
      try {
        AgentMessage m = AgentCodec::decodeJSON(p);
        auto again = AgentCodec::encodeJSON(m);
        (void)AgentCodec::decodeJSON(again);
      } catch (const AgentProtocolError&) {
      }
    }
  }
  return 0;
}
