#include "vmm/virtio/core/VirtioMMIOWindow.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/Log.h"
#include "vmm/snapshot/SuspendError.h"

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
  return owned_ ? CarriedDevice::snapshotKind() + "-mmio" : CarriedDevice::snapshotKind();
}

void VirtioMMIOWindow::snapshotSave(StateWriter& writer) {
  if (owned_) {
    StateWriter registers;
    owned_->snapshotSave(registers);  // takes the lock itself
    writer.bytes(registers.data);
  }
  CarriedDevice::snapshotSave(writer);
}

void VirtioMMIOWindow::snapshotRestore(StateReader& reader, uint32_t version) {
  if (owned_) {
    StateReader registers = reader.nested();
    owned_->snapshotRestore(registers);
    if (!registers.atEnd()) {
      throw SuspendError::corrupt(registers.context() + ": " + std::to_string(registers.remaining()) + " fazla bayt");
    }
  }
  CarriedDevice::snapshotRestore(reader, version);
}

void VirtioMMIOWindow::snapshotResumed() {
  CarriedDevice::snapshotResumed();
  if (!owned_) return;
  std::lock_guard guard(*ownedLock_);
  owned_->reassertInterrupt();
}

}  // namespace davoz
