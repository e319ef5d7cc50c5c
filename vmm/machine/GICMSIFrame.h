#pragma once
// Guest-visible MSI frame, so that a guest writing the doorbell itself is served.
#include <cstdint>
#include <string>

#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/snapshot/Snapshotable.h"

namespace davoz {

class InterruptLines;

class GICMSIFrame : public MMIODevice, public Snapshotable {
 public:
  // The frame is attached to the machine whose lines these are, so it never outlives them.
  explicit GICMSIFrame(InterruptLines& lines) : lines_(&lines) {}
  uint64_t base() const override { return VirtMap::gicMSI; }
  uint64_t size() const override { return 0x10000; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;
  // The frame has no state of its own: the GIC's state is saved with the machine.
  std::string snapshotKind() const override { return "gicmsi"; }
  void snapshotSave(StateWriter&) override {}
  void snapshotRestore(StateReader&, uint32_t) override {}

 private:
  InterruptLines* lines_;
};

}  // namespace davoz
