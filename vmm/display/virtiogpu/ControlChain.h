#pragma once
// What both virtio-gpu devices do with one control-queue chain around the command itself:
// gather the device-readable part into one request, and build the response header that echoes
// the request's fence and context.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vmm/virtio/core/VirtQueue.h"

namespace davoz::gpu {

// The request bytes, or nothing for a chain to complete with 0 bytes: unusable (indirect, bad
// next index, loop), readable after writable, more than 2 MiB readable, or a buffer that is not
// guest RAM.
std::optional<std::vector<uint8_t>> readRequest(const DescriptorChain& chain,
                                                GuestMemory& memory);

// The 24-byte header and body. With FENCE in the request's flags its flags and fence id are
// echoed (and ring_idx with INFO_RING_IDX when `ringIndex`); ctx_id always.
std::vector<uint8_t> makeResponse(std::span<const uint8_t> request, uint32_t type,
                                  std::span<const uint8_t> body, bool ringIndex);

}  // namespace davoz::gpu
