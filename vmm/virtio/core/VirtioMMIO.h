#pragma once
// The register offsets of the version-2 virtio-mmio register file, the interrupt status bits
// and the helpers VirtioMMIOTransport decodes its window with.
#include <cstdint>
#include <span>

#include "vmm/machine/MMIODevice.h"
#include "vmm/virtio/core/VirtQueue.h"

namespace davoz::virtiommio {

inline constexpr uint64_t windowSize = 0x200;
inline constexpr uint32_t magic = 0x74726976;  // "virt"
inline constexpr uint32_t version = 2;

enum Register : uint64_t {
  MagicValue = 0x000,
  Version = 0x004,
  DeviceID = 0x008,
  VendorID = 0x00C,
  DeviceFeatures = 0x010,
  DeviceFeaturesSel = 0x014,
  DriverFeatures = 0x020,
  DriverFeaturesSel = 0x024,
  QueueSel = 0x030,
  QueueNumMax = 0x034,
  QueueNum = 0x038,
  QueueReady = 0x044,
  QueueNotify = 0x050,
  InterruptStatus = 0x060,
  InterruptACK = 0x064,
  Status = 0x070,
  QueueDescLow = 0x080,
  QueueDescHigh = 0x084,
  QueueDriverLow = 0x090,
  QueueDriverHigh = 0x094,
  QueueDeviceLow = 0x0A0,
  QueueDeviceHigh = 0x0A4,
  SHMLenLow = 0x0B0,
  SHMLenHigh = 0x0B4,
  ConfigGeneration = 0x0FC,
  Config = 0x100,
};

inline constexpr uint32_t interruptUsedBuffer = 1;
inline constexpr uint32_t interruptConfigChange = 2;

// Replaces the low or high 32 bits of a ring address.
inline void setHalf(uint64_t& address, bool high, uint32_t value) {
  address = high ? (address & 0xFFFF'FFFFull) | (uint64_t{value} << 32)
                 : (address & ~0xFFFF'FFFFull) | value;
}

// Writes one of the six ring-address registers into the selected queue (none selected: the
// write is ignored). False when the offset is not a ring-address register.
inline bool writeRingAddress(VirtQueueState* q, uint64_t offset, uint32_t value) {
  uint64_t VirtQueueState::*field;
  switch (offset) {
    case QueueDescLow:
    case QueueDescHigh: field = &VirtQueueState::desc; break;
    case QueueDriverLow:
    case QueueDriverHigh: field = &VirtQueueState::avail; break;
    case QueueDeviceLow:
    case QueueDeviceHigh: field = &VirtQueueState::used; break;
    default: return false;
  }
  if (q) setHalf(q->*field, (offset & 4) != 0, value);
  return true;
}

// Bytes [offset, offset + size) of a configuration image, little-endian; bytes past its end
// read 0.
inline uint64_t readConfig(std::span<const uint8_t> config, uint64_t offset, int size) {
  uint64_t value = 0;
  if (offset >= config.size()) return 0;
  const uint64_t left = config.size() - offset;  // no wrap for offsets near 2^64
  for (int i = 0; i < size && i < 8 && static_cast<uint64_t>(i) < left; ++i) {
    value |= uint64_t{config[offset + static_cast<uint64_t>(i)]} << (8 * i);
  }
  return value;
}

}  // namespace davoz::virtiommio
