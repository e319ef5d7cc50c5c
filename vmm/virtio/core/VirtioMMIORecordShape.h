#pragma once
// How a device's virtio-mmio suspend record is laid out when it is not the register file's record
// in front of the device's: the shape the record had while the device kept its own register file,
// with the registers among (or behind) the device's fields. A placement points at one shape, a
// constant that outlives every window; the window saves and restores the whole record through it.
// VirtioMMIORecordLayout is the shape given as a list of parts; a device whose record does not cut
// into parts implements one of its own.
#include <cstdint>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/core/VirtioDevice.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"

namespace davoz {

class VirtioMMIORecordShape {
 public:
  // Why `device` cannot be saved in this shape (a programming error the window aborts on), or
  // nullptr when it can.
  virtual const char* misfit(VirtioDevice& device) const = 0;
  // Whether the record goes by the device's own kind; otherwise by the kind with "-mmio" after it.
  virtual bool keepsDeviceKind() const = 0;
  // Both take the device's lock themselves. Restore checks the whole register part of the record
  // before the registers take any of it.
  virtual void save(VirtioMMIOTransport& registers, VirtioDevice& device, StateWriter& writer) const = 0;
  virtual void restore(VirtioMMIOTransport& registers, VirtioDevice& device, StateReader& reader,
                       uint32_t version) const = 0;

 protected:
  // Shapes are constants, never deleted through this type.
  ~VirtioMMIORecordShape() = default;
};

}  // namespace davoz
