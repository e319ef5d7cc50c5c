#pragma once
// An ACPI Generic Event Device carrying the power button: one 32-bit event selector that the
// guest's _EVT method reads (and thereby clears), and one edge-triggered interrupt that press()
// pulses. press() may come from any host thread; the vCPU thread reads the selector. Both take
// the device lock; the line callbacks run outside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/IRQLine.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {

class HVMachine;

enum class PowerButtonResult { pressed, notArmed, unavailable };

class GEDPowerButton : public MMIODevice, public Snapshotable {
 public:
  static constexpr uint64_t defaultBase = VirtMap::powerButton;
  static constexpr uint32_t defaultSPI = 36;  // interrupt ID 68
  static constexpr uint32_t powerDownEvent = 2;

  // `line` drives SPI `spi` (true = asserted).
  GEDPowerButton(uint64_t base, uint32_t spi, IRQLine line = {}) : base_(base), spi_(spi), line_(std::move(line)) {}

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return 4096; }
  uint32_t spi() const { return spi_; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t, int, uint64_t) override {}

  // Latches the power-down event and pulses the line.
  void press();
  // The selector without clearing it, and the presses since creation; read by tests.
  uint32_t pendingEvents() const;
  int64_t presses() const;

  // The pending events; the press count restarts in a new process.
  std::string snapshotKind() const override { return "ged"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;

 private:
  const uint64_t base_;
  const uint32_t spi_;
  const IRQLine line_;
  mutable std::mutex lock_;
  uint32_t sel_ = 0;
  int64_t presses_ = 0;
};

// The first device whose type is exactly GEDPowerButton, or nothing.
std::shared_ptr<GEDPowerButton> powerButtonDevice(
    std::span<const std::shared_ptr<MMIODevice>> devices);

// Whether the guest has enabled interrupt ID spi + 32 in the distributor; nothing when the
// machine has no interrupt controller or the register cannot be read.
std::optional<bool> isSPIEnabled(const HVMachine& machine, uint32_t spi);

// Presses the button unless it is missing (unavailable) or the guest has visibly not enabled its
// interrupt yet (notArmed: a press would go unnoticed). An unreadable enable state presses.
PowerButtonResult requestPowerButton(const HVMachine& machine,
                                     const std::shared_ptr<GEDPowerButton>& button);

}  // namespace davoz
