/*
 * Folds slot levels into one bit mask per SPI: when two slots share a pin and one lets go, the
 * other's bit keeps the line high.
 */
#include "vmm/pci/SharedINTx.h"

#include "vmm/pci/PCIHost.h"

namespace davoz {

void SharedINTx::setLine(uint32_t slot, bool level) {
  if (slot < 1 || slot > 31) return;
  const uint32_t pin = PCIHost::irq(static_cast<int>(slot), 1) - firstSPI_;
  std::lock_guard guard(lock_);
  uint32_t& slots = asserting_[pin];
  if (level) {
    slots |= 1u << slot;
  } else {
    slots &= ~(1u << slot);
  }
  spis_[pin].set(slots != 0);
}

}  // namespace davoz
