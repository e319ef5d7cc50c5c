#pragma once
// A device's virtio-mmio suspend record laid out as it was while the device kept its own register
// file: the registers among the device's fields. A window given one saves and restores the whole
// record through it, instead of putting the register file's record in front of the device's.
#include <cstdint>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"

namespace davoz {

class VirtioMMIORecordShape {
 public:
  virtual ~VirtioMMIORecordShape() = default;
  // Both take the device's lock themselves. Restore checks the whole record before the device or
  // the registers take any of it.
  virtual void save(VirtioMMIOTransport& registers, StateWriter& writer) = 0;
  virtual void restore(VirtioMMIOTransport& registers, StateReader& reader, uint32_t version) = 0;
};

}  // namespace davoz
