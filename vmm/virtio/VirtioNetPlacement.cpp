/*
 * Fills in the constant descriptions that place a virtio network card on PCI or on MMIO. Only the
 * PCI one takes a choice, the MSI-X vector count.
 */
#include "vmm/virtio/VirtioNetPlacement.h"

#include "vmm/virtio/core/VirtioMMIORecordLayout.h"

namespace davoz {

namespace {
// The address, then the five registers without the driver's feature words, then the queues.
constexpr VirtioMMIORecordLayout::Part netMMIOParts[] = {
    VirtioMMIORecordLayout::Part::devicePiece, VirtioMMIORecordLayout::Part::selects,
    VirtioMMIORecordLayout::Part::interruptStatus, VirtioMMIORecordLayout::Part::queueStates};
// virtioNetOnMMIO hands out this object's address, so it has to keep static storage; a local would
// leave the placement with a dangling pointer.
constexpr VirtioMMIORecordLayout netMMIORecord{"virtio-net (mmio)", netMMIOParts,
                                               VirtioMMIORecordLayout::Kind::deviceOnMMIO};
}  // namespace

VirtioPCIPlacement virtioNetOnPCI(bool msix) {
  return {.classCode = 0x020000,
          .msixVectors = msix ? 3 : 0,
          .layout = VirtioPCILayout::compact,
          .typeName = "VirtioNetPCI",
          .deviceRecordFirst = true};
}

VirtioMMIOPlacement virtioNetOnMMIO() {
  return {.vendorID = 0x56484F4D,
          .featureWordsPast64 = 0x0000'0001,
          .configSize = 8,
          .queuesStartEmpty = true,
          .recordName = "virtio-net (mmio)",
          .record = &netMMIORecord};
}

}  // namespace davoz
