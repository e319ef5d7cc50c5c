/*
 * Passes register writes to the transport and builds the suspend record in one of two ways. With
 * shape_ set, that object saves and restores everything; without it the transport's part goes
 * first and CarriedDevice's second, and restore has to read them in that order.
 */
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
  transport_->write(offset, size, value);
}

std::string VirtioMMIOWindow::snapshotKind() const {
  const std::string kind = CarriedDevice::snapshotKind();
  return shape_ && shape_->keepsDeviceKind() ? kind : kind + "-mmio";
}

void VirtioMMIOWindow::snapshotSave(StateWriter& writer) {
  if (shape_) return shape_->save(*transport_, *device_, writer);
  saveInFront(*transport_, writer);
  CarriedDevice::snapshotSave(writer);
}

void VirtioMMIOWindow::snapshotRestore(StateReader& reader, uint32_t version) {
  if (shape_) return shape_->restore(*transport_, *device_, reader, version);
  restoreInFront(*transport_, reader);
  CarriedDevice::snapshotRestore(reader, version);
}

void VirtioMMIOWindow::snapshotResumed() {
  CarriedDevice::snapshotResumed();
  // reassertInterrupt expects the device's lock to be held; the base class call above runs before
  // it is taken.
  std::lock_guard guard(*lock_);
  transport_->reassertInterrupt();
}

}  // namespace davoz
