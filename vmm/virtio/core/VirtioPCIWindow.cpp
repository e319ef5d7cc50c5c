/*
 * Passes the PCI function's register accesses to its virtio transport and keeps the transport's
 * suspend record beside the device's. placeFunction runs while make() is still filling the shape,
 * because the transport takes its extra BAR and capability from the shape when it is constructed.
 * The decode hook set there later tells the device where its shared memory sits.
 */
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
  // snapshotRestore tests the same flag; if the two orders differed, each record would be parsed
  // from the other's bytes.
  if (!shape_.deviceRecordFirst) saveInFront(*transport_, writer);
  CarriedDevice::snapshotSave(writer);
  if (shape_.deviceRecordFirst) saveInFront(*transport_, writer);  // the same blob, behind
}

void VirtioPCIWindow::snapshotRestore(StateReader& reader, uint32_t version) {
  if (!shape_.deviceRecordFirst) restoreInFront(*transport_, reader, shape_.transportRecordName);
  CarriedDevice::snapshotRestore(reader, version);
  if (shape_.deviceRecordFirst) restoreInFront(*transport_, reader, shape_.transportRecordName);
}

void VirtioPCIWindow::snapshotResumed() {
  CarriedDevice::snapshotResumed();
  bool level;
  {
    // irqLevel() expects the device's lock; the guard ends before the line is raised.
    std::lock_guard guard(*shape_.lock);
    level = transport_->irqLevel();
  }
  if (level) transport_->intx().set(true);
}

void VirtioPCIWindow::placeFunction(VirtioPCIShape& shape, const VirtioPCIPlacement& placement,
                                    const VirtioDeviceShape& neutral, VirtioDevice* device) {
  shape.subsystem = placement.subsystem;
  shape.memoryDecodeAlwaysOn = placement.memoryDecodeAlwaysOn;
  shape.capabilityChainDescending = placement.capabilityChainDescending;
  if (!placement.typeName.empty()) shape.typeName = placement.typeName;
  shape.transportRecordName = placement.transportRecordName;
  shape.onBARAccess = placement.onBARAccess;
  const VirtioDeviceShape::SharedMemory& shm = neutral.sharedMemory;
  // Without a region no extra BAR is added and the decode hook stays empty, so decodeChanged does
  // nothing.
  if (shm.size == 0) return;
  const int bar = placement.sharedMemoryBAR;
  // A 64-bit BAR also takes the next slot, so it starts at 4 at most. The 2 GiB limit keeps the
  // size within 32 bits, and 0x3000 is refused because 0x3000 & 0x2FFF leaves 0x2000.
  if (bar < 0 || bar > (shm.above4G ? 4 : 5) || shm.size > 0x8000'0000 || (shm.size & (shm.size - 1)) != 0) {
    pciProgrammingError("virtio shared memory does not fit its BAR");
  }
  shape.transport.extraBAR = bar;
  shape.transport.extraBARSize = static_cast<uint32_t>(shm.size);
  shape.transport.extraBAR64 = shm.above4G;
  shape.transport.extraCapability = std::make_shared<VirtioSharedMemoryCap>(static_cast<uint8_t>(bar), shm.size, shm.id);
  // The window owns the device, so the device outlives the hook.
  shape.onDecodeChanged = [device, bar, wide = shm.above4G](const PCIBars& bars, bool memoryEnabled) {
    // Clears the BAR's four flag bits: 0xC000'000C in BAR 2 with 1 in BAR 3 gives 0x1'C000'0000.
    uint64_t base = bars[bar] & ~0xFull;
    if (wide) base |= uint64_t{bars[bar + 1]} << 32;
    device->sharedMemoryPlaced(memoryEnabled ? std::optional<uint64_t>(base) : std::nullopt);
  };
}

void VirtioPCIWindow::decodeChanged(const PCIBars& bars, bool memoryEnabled) {
  if (shape_.onDecodeChanged) shape_.onDecodeChanged(bars, memoryEnabled);
}

}  // namespace davoz
