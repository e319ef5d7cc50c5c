#pragma once
// What the board's virtio disk, keyboard and tablet are on virtio-mmio: the vendor id their
// drivers read, the disk's one queue that answers whatever QueueSel holds, and the layout their
// suspend records have always had, with the register file's state among the device's own.
#include "vmm/virtio/core/VirtioMMIORecordLayout.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

namespace virtiommiorecords {
using Part = VirtioMMIORecordLayout::Part;
// The capacity, the selects, the driver's feature words, the interrupt status, the one queue.
inline constexpr Part blockParts[] = {Part::devicePiece, Part::selects, Part::driverFeatures, Part::interruptStatus,
                                      Part::onlyQueue};
// The selects, the interrupt status, the configuration selects and buttons, the queues, the
// pending events.
inline constexpr Part inputParts[] = {Part::selects, Part::interruptStatus, Part::devicePiece, Part::queueStates,
                                      Part::devicePiece};
}  // namespace virtiommiorecords

inline constexpr VirtioMMIORecordLayout virtioBlockMMIORecord{"virtio-blk", virtiommiorecords::blockParts};
inline constexpr VirtioMMIORecordLayout virtioInputMMIORecord{"virtio-input", virtiommiorecords::inputParts};

inline constexpr VirtioMMIOPlacement virtioBlockOnMMIO{
    .vendorID = 0x56484F4D, .oneQueueAnySelect = true, .record = &virtioBlockMMIORecord};
inline constexpr VirtioMMIOPlacement virtioInputOnMMIO{.vendorID = 0x554D4551, .record = &virtioInputMMIORecord};

}  // namespace davoz
