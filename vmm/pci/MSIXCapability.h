#pragma once
// MSI-X for a PCI function: the 12-byte capability, a vector table and pending-bit array (PBA)
// inside one of the function's BARs, and delivery to the MSI target it is made with (the
// machine's MSI frame on a board).
//
// Locking: every field is guarded by the capability's own lock. It may be taken while the owning
// device's lock or the host bridge's lock is held, never the reverse (order: device, host
// bridge, MSI-X). The target is always called after the lock is released, so it may block or
// re-enter notify.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "vmm/machine/MSITarget.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/pci/PCIFunction.h"

namespace davoz {

class MSIXCapability : public PCICapability, public SnapshotableCapability {
 public:
  struct Entry {
    uint64_t address = 0;
    uint32_t data = 0;
    uint32_t control = 1;  // bit 0: vector masked
    bool operator==(const Entry&) const = default;
  };
  // tableSize 1...2048 and offsets that are multiples of 8; anything else stops the process.
  MSIXCapability(int tableSize, int tableBAR, uint32_t tableOffset, int pbaBAR,
                 uint32_t pbaOffset, MSITarget target = {});

  uint8_t capID() const override { return 0x11; }
  int length() const override { return 12; }
  uint32_t configRead32(int offset) override;
  void configWrite32(int offset, uint32_t value) override;

  // Whether a BAR offset lies in the table or the PBA; owners route only these here.
  bool claims(int bar, uint64_t offset) const;
  uint64_t barRead(int bar, uint64_t offset, int size);
  void barWrite(int bar, uint64_t offset, int size, uint64_t value);

  // Signals a vector: sends it, or holds it pending while masked. Returns whether MSI-X is
  // enabled (the caller falls back to INTx when it is not).
  bool notify(int vector);

  bool enabled() const;
  bool functionMasked() const;  // tests read it
  int tableSize() const { return tableSize_; }
  uint64_t tableBytes() const { return static_cast<uint64_t>(tableSize_) * 16; }
  uint64_t pbaBytes() const { return static_cast<uint64_t>((tableSize_ + 63) / 64) * 8; }

  // Drops every pending bit (device reset). Takes the capability's lock itself, so callers must
  // not hold it.
  void clearPending();

  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader) override;

 private:
  using Message = std::pair<uint64_t, uint32_t>;
  uint32_t dwordLocked(int bar, uint64_t offset) const;
  void maskedWriteLocked(int bar, uint64_t offset, uint32_t value, uint32_t mask);
  bool inTable(int bar, uint64_t offset) const;
  bool inPBA(int bar, uint64_t offset) const;
  // Clears and returns the pending, unmasked vectors when enabled and not function-masked.
  std::vector<Message> collectDeliverableLocked();
  void send(const std::vector<Message>& messages) const;

  const MSITarget target_;
  const int tableSize_;
  const int tableBAR_;
  const uint32_t tableOffset_;
  const int pbaBAR_;
  const uint32_t pbaOffset_;

  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::vector<bool> pending_;
  uint16_t control_ = 0;
};

}  // namespace davoz
