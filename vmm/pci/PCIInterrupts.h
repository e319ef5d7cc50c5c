#pragma once
// Where a PCI function's interrupts go, given to it when it is made: its slot's INTx line (from
// the host bridge, PCIHost::intxLine) and the machine's MSI target for its MSI or MSI-X
// capability. Either may be unconnected.
#include "vmm/machine/IRQLine.h"
#include "vmm/machine/MSITarget.h"

namespace davoz {

struct PCIInterrupts {
  IRQLine intx;
  MSITarget msi;
};

}  // namespace davoz
