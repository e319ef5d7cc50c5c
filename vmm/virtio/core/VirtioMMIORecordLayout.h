#pragma once
// The suspend record of a virtio-mmio device whose record held the register file's state among
// its own: which parts come in which order, so that the window that now owns the register file
// writes and reads those bytes exactly. The device gives its state in pieces
// (VirtioRecordPieces); the layout puts the register file's parts between them.
//
// A literal value: a placement points at a layout defined once as a constant.
#include <cstdint>
#include <span>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/virtio/core/VirtioDevice.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"
#include "vmm/virtio/core/VirtioRecordPieces.h"

namespace davoz {

struct VirtioMMIORecordLayout {
  enum class Part : uint8_t {
    devicePiece,      // the device's next piece
    selects,          // status, device and driver feature selects, queue select: a u32 each
    driverFeatures,   // the driver's two feature words as a u32 array
    interruptStatus,  // a u32
    // Queue 0 alone: size and ready (0 or 1) as u32s, the three ring addresses, the position.
    // A size past the register file's maximum or another ready value is a corrupt record.
    onlyQueue,
    // The queue count (the device's), then every queue: size as a u32, ready as a Boolean, the
    // three ring addresses, the position. Sizes are taken as saved: the ring code checks them.
    queueList,
  };

  // Names the record in restore refusals ("<name> kuyruk sayısı: …").
  const char* name = "";
  std::span<const Part> parts;

  int devicePieces() const;

  // Both with the device's lock held. Restore reads the register file's parts into a copy and
  // puts them in only once the whole record was read; the device's pieces restore as they come.
  void saveLocked(const VirtioMMIOTransport& registers, VirtioDevice& device, VirtioRecordPieces& pieces,
                  StateWriter& writer) const;
  void restoreLocked(VirtioMMIOTransport& registers, VirtioDevice& device, VirtioRecordPieces& pieces,
                     StateReader& reader) const;
};

}  // namespace davoz
