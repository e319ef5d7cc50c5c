#include "vmm/virtio/core/VirtioPCIWindow.h"

#include <string>


namespace davoz {

uint64_t VirtioPCIWindow::barRead(int bar, uint64_t offset, int size) {
  const uint64_t value = transport_->barRead(bar, offset, size);
  if (shape_.onBARAccess) shape_.onBARAccess(bar, offset, size, value, false);
  return value;
}

void VirtioPCIWindow::barWrite(int bar, uint64_t offset, int size, uint64_t value) {
  if (shape_.onBARAccess) shape_.onBARAccess(bar, offset, size, value, true);
  transport_->barWrite(bar, offset, size, value);
}

void VirtioPCIWindow::configSpaceAccessed(int reg, int size, uint64_t value, bool write) {
  if (shape_.onConfigAccess) shape_.onConfigAccess(reg, size, value, write);
}

void VirtioPCIWindow::snapshotSave(StateWriter& writer) {
  if (ownsRecord_ && !shape_.deviceRecordFirst) saveInFront(*transport_, writer);
  CarriedDevice::snapshotSave(writer);
  if (ownsRecord_ && shape_.deviceRecordFirst) saveInFront(*transport_, writer);  // the same blob, behind
}

void VirtioPCIWindow::snapshotRestore(StateReader& reader, uint32_t version) {
  if (ownsRecord_ && !shape_.deviceRecordFirst) restoreInFront(*transport_, reader);
  CarriedDevice::snapshotRestore(reader, version);
  if (ownsRecord_ && shape_.deviceRecordFirst) restoreInFront(*transport_, reader);
}

void VirtioPCIWindow::snapshotResumed() {
  CarriedDevice::snapshotResumed();
  if (!ownsRecord_) return;
  bool level;
  {
    std::lock_guard guard(*shape_.lock);
    level = transport_->irqLevel();
  }
  if (level) transport_->intx().set(true);
}

void VirtioPCIWindow::decodeChanged(const PCIBars& bars, bool memoryEnabled) {
  if (shape_.onDecodeChanged) shape_.onDecodeChanged(bars, memoryEnabled);
}

}  // namespace davoz
