// Descriptor chains as a guest could write them: the input fills a small guest RAM holding the
// descriptor table, the available ring and the buffers; the device side pops every chain,
// copies its readable part into its writable part and returns it.
//
// Input: byte 0 queue size exponent (0-7), byte 1-2 available index, then the RAM image. The
// rings sit at fixed places so most inputs reach the chain walk.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "vmm/testsupport/FuzzRAM.h"
#include "vmm/virtio/core/VirtQueue.h"

namespace {

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 0x4000;

using RAM = davoz::fuzz::FuzzRAM<kBase, kSize>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  RAM ram;
  std::memcpy(ram.bytes.data(), data + 3, std::min(size - 3, kSize));
  uint32_t num = 1u << (data[0] % 8);
  davoz::VirtQueueState state{num, true, kBase, kBase + 0x800, kBase + 0xC00, 0, std::nullopt};
  // The driver's available index.
  ram.bytes[0x802] = data[1];
  ram.bytes[0x803] = data[2];
  auto queue = davoz::VirtQueue::open(ram, state);
  if (!queue) return 0;
  for (uint32_t n = 0; n < 2 * num; ++n) {
    auto chain = queue->pop();
    if (!chain) break;
    auto bytes = chain->readAll(ram, 4096);
    size_t written = chain->write(ram, 0, bytes);
    if (written > chain->writableBytes()) __builtin_trap();
    queue->push(std::move(*chain), static_cast<uint32_t>(written));
  }
  queue->publish((data[0] & 0x80) != 0);
  return 0;
}
