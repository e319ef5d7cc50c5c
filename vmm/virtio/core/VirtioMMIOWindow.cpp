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
  const bool ownKind = !owned_ || (shape_ && shape_->keepsDeviceKind());
  return ownKind ? CarriedDevice::snapshotKind() : CarriedDevice::snapshotKind() + "-mmio";
}

void VirtioMMIOWindow::snapshotSave(StateWriter& writer) {
  if (shape_) return shape_->save(*owned_, *device_, writer);
  if (owned_) saveInFront(*owned_, writer);
  CarriedDevice::snapshotSave(writer);
}

void VirtioMMIOWindow::snapshotRestore(StateReader& reader, uint32_t version) {
  if (shape_) return shape_->restore(*owned_, *device_, reader, version);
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
