/*
 * Frames a control command: readRequest gathers the chain's readable bytes before the command
 * runs, and makeResponse puts the header and body together after it.
 */
#include "vmm/display/virtiogpu/ControlChain.h"

#include <algorithm>

#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/display/virtiogpu/Resources2D.h"

namespace davoz::gpu {

std::optional<std::vector<uint8_t>> readRequest(const DescriptorChain& chain,
                                                GuestMemory& memory) {
  if (!chain.usable() || !chain.readableFirst() ||
      chain.readableBytes() > Resources2D::maxReadableRequest) {
    return std::nullopt;
  }
  // Each descriptor the chain lists is checked before any byte is read. The sum comparison catches
  // a range that wraps past the top of the address space, and empty descriptors are skipped.
  for (const auto& d : chain.descriptors()) {
    if (d.length > 0 &&
        (d.address + d.length < d.address || !memory.hostPointer(d.address, d.length))) {
      return std::nullopt;
    }
  }
  return chain.readAll(memory, Resources2D::maxReadableRequest);
}

std::vector<uint8_t> makeResponse(std::span<const uint8_t> req, uint32_t type,
                                  std::span<const uint8_t> body, bool ringIndex) {
  std::vector<uint8_t> response(sizeof(CtrlHeader) + body.size(), 0);
  putField<uint32_t>(response, 0, type);
  // A request too short for a header gets zeros in the flags, fence and context fields.
  if (req.size() >= sizeof(CtrlHeader)) {
    uint32_t flags = field<uint32_t>(req, 4);
    if (flags & FLAG_FENCE) {
      putField<uint32_t>(response, 4, flags);
      putField<uint64_t>(response, 8, field<uint64_t>(req, 8));
      if ((flags & FLAG_INFO_RING_IDX) && ringIndex) response[20] = req[20];
    }
    putField<uint32_t>(response, 16, field<uint32_t>(req, 16));
  }
  std::copy(body.begin(), body.end(), response.begin() + sizeof(CtrlHeader));
  return response;
}

}  // namespace davoz::gpu
