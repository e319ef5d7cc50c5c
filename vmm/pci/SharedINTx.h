#pragma once
// The host bridge's four INTx SPIs, each shared by the slots whose swizzled INTA lands on it: a
// slot's pin output comes in as line `slot`, and the SPI is driven on every change, high exactly
// while some slot asserts it.
//
// Locking: its own lock, taken under the host bridge's (the pin outputs change there) and held
// while the SPI is driven: host bridge, then this, then the machine's SPI lock.
#include <array>
#include <cstdint>
#include <mutex>

#include "vmm/machine/IRQLine.h"

namespace davoz {

class SharedINTx final : public IRQLine::Receiver {
 public:
  // `spis[i]` is SPI firstSPI + i.
  SharedINTx(uint32_t firstSPI, std::array<IRQLine, 4> spis) : firstSPI_(firstSPI), spis_(std::move(spis)) {}

  // `slot` is 1...31; its SPI is the one PCIHost::irq gives for its INTA.
  void setLine(uint32_t slot, bool level) override;

 private:
  const uint32_t firstSPI_;
  const std::array<IRQLine, 4> spis_;
  std::mutex lock_;
  std::array<uint32_t, 4> asserting_{};  // one bit per slot
};

}  // namespace davoz
