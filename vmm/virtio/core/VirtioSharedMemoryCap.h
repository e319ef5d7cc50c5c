#pragma once
// The virtio PCI shared-memory capability (virtio 1.2, 4.1.4.7: a 64-bit capability, cfg_type 8)
// of the BAR that carries a device's shared-memory region from its start.
#include <cstdint>

#include "vmm/pci/PCIFunction.h"

namespace davoz {

class VirtioSharedMemoryCap : public PCICapability {
 public:
  VirtioSharedMemoryCap(uint8_t bar, uint64_t shmLength, uint8_t shmID)
      : bar_(bar), shmID_(shmID), shmLength_(shmLength) {}
  uint8_t capID() const override { return 9; }
  int length() const override { return 24; }
  uint32_t configRead32(int offset) override;
  void configWrite32(int, uint32_t) override {}

  uint8_t bar() const { return bar_; }
  uint8_t shmID() const { return shmID_; }
  uint64_t offset() const { return 0; }
  uint64_t shmLength() const { return shmLength_; }

 private:
  const uint8_t bar_;
  const uint8_t shmID_;
  const uint64_t shmLength_;
};

}  // namespace davoz
