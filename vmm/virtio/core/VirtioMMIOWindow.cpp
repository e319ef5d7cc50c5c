#include "vmm/virtio/core/VirtioMMIOWindow.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/Log.h"

namespace davoz {

void VirtioMMIOWindow::programmingError(const char* what) {
  base::logError(base::LogTag::none, std::string("virtio-mmio: ") + what);
  std::abort();
}

void VirtioMMIOWindow::write(uint64_t offset, int size, uint64_t value) {
  if (onRegisterWrite) onRegisterWrite(offset, value);
  transport_.write(offset, size, value);
}

std::string VirtioMMIOWindow::snapshotKind() const {
  return owned_ && !layout_ ? CarriedDevice::snapshotKind() + "-mmio" : CarriedDevice::snapshotKind();
}

void VirtioMMIOWindow::snapshotSave(StateWriter& writer) {
  if (recordShape_) return recordShape_->save(*owned_, writer);
  if (layout_) {
    std::lock_guard guard(*ownedLock_);
    layout_->saveLocked(*owned_, *device_, *pieces_, writer);
    return;
  }
  if (owned_ && owned_->options().shortRecordAfterDevice) {
    CarriedDevice::snapshotSave(writer);
    owned_->saveShortRecord(writer);
    return;
  }
  if (owned_) saveInFront(*owned_, writer);
  CarriedDevice::snapshotSave(writer);
}

void VirtioMMIOWindow::snapshotRestore(StateReader& reader, uint32_t version) {
  if (recordShape_) return recordShape_->restore(*owned_, reader, version);
  if (layout_) {
    std::lock_guard guard(*ownedLock_);
    layout_->restoreLocked(*owned_, *device_, *pieces_, reader);
    return;
  }
  if (owned_ && owned_->options().shortRecordAfterDevice) {
    CarriedDevice::snapshotRestore(reader, version);
    owned_->restoreShortRecord(reader);
    return;
  }
  if (owned_) restoreInFront(*owned_, reader);
  CarriedDevice::snapshotRestore(reader, version);
}

void VirtioMMIOWindow::snapshotResumed() {
  CarriedDevice::snapshotResumed();
  if (!owned_) return;
  std::lock_guard guard(*ownedLock_);
  owned_->reassertInterrupt();
}

}  // namespace davoz
