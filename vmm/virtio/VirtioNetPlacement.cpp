#include "vmm/virtio/VirtioNetPlacement.h"

namespace davoz {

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
          .shortRecordAfterDevice = true,
          .recordName = "virtio-net (mmio)"};
}

}  // namespace davoz
