/*
 * Answers guest reads of the frame's type register from the GIC and turns doorbell writes into
 * MSIs.
 */
#include "vmm/machine/GICMSIFrame.h"

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/InterruptLines.h"

namespace davoz {

uint64_t GICMSIFrame::read(uint64_t offset, int) {
  if (offset != 0x008) return 0;
  uint64_t typer = 0;
  if (hv_gic_get_msi_reg(HV_GIC_REG_GICM_TYPER, &typer) != HV_SUCCESS) return 0x0100'0040;
  return typer & 0xFFFF'FFFF;
}

void GICMSIFrame::write(uint64_t offset, int, uint64_t value) {
  if (offset != 0x040) return;
  // The low 10 bits are the interrupt ID: 0x444 sends 0x44.
  lines_->sendMSI(VirtMap::gicMSIDoorbell, static_cast<uint32_t>(value & 0x3FF));
}

}  // namespace davoz
