#pragma once
// PCI message-signalled interrupts (capability ID 5): a 64-bit message address and one message.
// When the guest has enabled it, notify() hands the programmed address and data to the MSI target
// the capability is made with (the machine's MSI frame on a board).
//
// Locking: the capability's own lock guards its registers and is held only while they are read
// or written; the target is called without it. Configuration dwords come from the
// host bridge (under its lock); notify() comes from the owning device's interrupt path.
#include <cstdint>
#include <functional>
#include <mutex>

#include "vmm/machine/MSITarget.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/pci/PCIFunction.h"

namespace davoz {

class PCIMSICapability : public PCICapability, public SnapshotableCapability {
 public:
  explicit PCIMSICapability(MSITarget target = {}) : target_(std::move(target)) {}

  // Message control bits the guest may write: MSI enable (0) and multiple message enable (4-6).
  static constexpr uint16_t kWritableControl = 0x71;

  uint8_t capID() const override { return 5; }
  int length() const override { return 16; }
  uint32_t configRead32(int offset) override;
  void configWrite32(int offset, uint32_t value) override;

  bool enabled() const;
  // Sends the one message when MSI is enabled and a target is connected; returns whether it did.
  bool notify();

  // control (2), address (8), data (2), little-endian.
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader) override;

 private:
  mutable std::mutex lock_;
  uint16_t control_ = 0;
  uint64_t address_ = 0;
  uint16_t data_ = 0;
  const MSITarget target_;
};

}  // namespace davoz
