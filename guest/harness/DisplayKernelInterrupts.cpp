// The interrupts of the display kernel's function: its PCI host's shared SPIs and its MSIs,
// delivered to the display kernel made with them while it lives.
#include <array>

#include "guest/harness/DisplayKernel.h"

namespace guestharness {

std::shared_ptr<DisplayKernel::Interrupts> DisplayKernel::Interrupts::make() {
  auto interrupts = std::make_shared<Interrupts>();
  std::array<davoz::IRQLine, 4> spis;
  for (uint32_t i = 0; i < spis.size(); ++i) spis[i] = davoz::IRQLine(interrupts, davoz::PCIHost::firstSPI + i);
  interrupts->host_ = std::make_shared<davoz::PCIHost>(davoz::PCIHost::Options{.intx = spis});
  return interrupts;
}

davoz::PCIInterrupts DisplayKernel::Interrupts::forSlot(int slot) {
  return {host_->intxLine(slot), davoz::MSITarget(weak_from_this())};
}

void DisplayKernel::Interrupts::setLine(uint32_t, bool level) {
  std::lock_guard guard(lock_);
  if (kernel_) kernel_->lineChanged(level);
}

void DisplayKernel::Interrupts::sendMSI(uint64_t, uint32_t data) {
  std::lock_guard guard(lock_);
  if (kernel_) kernel_->messageArrived(data);
}

void DisplayKernel::lineChanged(bool level) {
  std::lock_guard guard(lock_);
  line_ = level;
  wake_.notify_all();
}

void DisplayKernel::messageArrived(uint32_t data) {
  std::lock_guard guard(lock_);
  messages_.push_back(data);
  wake_.notify_all();
}

}  // namespace guestharness
