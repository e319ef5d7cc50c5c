/*
 * Latches a power-down event in a selector under the device lock, then pulses the interrupt line
 * so that the guest comes to read it. A host request enters through requestPowerButton, which
 * first asks the GIC whether the guest has enabled the interrupt. Snapshots carry the pending
 * selector, not the press count.
 */
#include "vmm/machine/GEDPowerButton.h"

#include <typeinfo>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/HVMachine.h"

namespace davoz {

uint64_t GEDPowerButton::read(uint64_t offset, int) {
  if (offset != 0) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  uint32_t events = sel_;
  sel_ = 0;  // reading acknowledges every pending event
  return events;
}

void GEDPowerButton::press() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Latched before the pulse, so the guest's handler finds the event in the selector. A second
    // press before the guest reads merges into the same bit, though presses_ counts both.
    sel_ |= powerDownEvent;
    presses_ += 1;
  }
  // A pulse: the guest's GED interrupt is edge-triggered.
  line_.set(true);
  line_.set(false);
}

uint32_t GEDPowerButton::pendingEvents() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sel_;
}

int64_t GEDPowerButton::presses() const {
  std::lock_guard<std::mutex> lock(lock_);
  return presses_;
}

void GEDPowerButton::snapshotSave(StateWriter& writer) {
  std::lock_guard<std::mutex> lock(lock_);
  writer.u32(sel_);
}

void GEDPowerButton::snapshotRestore(StateReader& reader, uint32_t) {
  uint32_t sel = reader.u32();
  std::lock_guard<std::mutex> lock(lock_);
  sel_ = sel;
}

std::shared_ptr<GEDPowerButton> powerButtonDevice(
    std::span<const std::shared_ptr<MMIODevice>> devices) {
  for (const auto& device : devices) {
    if (!device) continue;
    const MMIODevice& d = *device;
    if (typeid(d) == typeid(GEDPowerButton)) return std::static_pointer_cast<GEDPowerButton>(device);
  }
  return nullptr;
}

std::optional<bool> isSPIEnabled(const HVMachine& machine, uint32_t spi) {
  if (!machine.hasGIC()) return std::nullopt;
  // SPIs start at interrupt ID 32 and each enable register covers 32 IDs: SPI 36 is ID 68, hence
  // register 68 / 32 = 2 at byte offset 8, bit 4.
  uint64_t intid = uint64_t{spi} + 32;
  uint64_t value = 0;
  auto reg = static_cast<hv_gic_distributor_reg_t>(HV_GIC_DISTRIBUTOR_REG_GICD_ISENABLER0 +
                                                   4 * (intid / 32));
  if (hv_gic_get_distributor_reg(reg, &value) != HV_SUCCESS) return std::nullopt;
  return ((value >> (spi % 32)) & 1) != 0;
}

PowerButtonResult requestPowerButton(const HVMachine& machine,
                                     const std::shared_ptr<GEDPowerButton>& button) {
  if (!button) return PowerButtonResult::unavailable;
  // An empty optional does not equal false, so only a definite "disabled" stops the press.
  if (isSPIEnabled(machine, button->spi()) == false) return PowerButtonResult::notArmed;
  button->press();
  return PowerButtonResult::pressed;
}

}  // namespace davoz
