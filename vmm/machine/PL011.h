#pragma once
// Enough of an Arm PrimeCell PL011 UART for firmware and kernels to print and read keyboard
// input. Transmission is instantaneous; only the receive interrupt (RXRIS) drives the line.
// Register accessors run on the trapping vCPU thread; receive() on any thread. The sink and
// interrupt line run with the device lock held (lock order: UART before the machine's SPI lock).
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/IRQLine.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz {

class PL011 : public MMIODevice, public Snapshotable {
 public:
  using Sink = std::function<void(uint8_t)>;
  // `trace` (HV_TRACE) logs each received byte and flag read; `line` is the UART's interrupt
  // (true = asserted).
  explicit PL011(uint64_t base, Sink sink = nullptr, bool trace = false, IRQLine line = {})
      : base_(base), sink_(std::move(sink)), trace_(trace), line_(std::move(line)) {}

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return 4096; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;

  // Host input: queue one byte and raise the receive interrupt.
  void receive(uint8_t byte);
  // Whether the guest has unmasked the receive interrupt, so it takes bytes as they come rather
  // than polling for them.
  bool receivesByInterrupt() const;
  // The most recent transmitted bytes, at most outputTailLimit of them: a long-running guest must
  // not grow the runner's memory without bound.
  std::vector<uint8_t> output() const;
  static constexpr size_t outputTailLimit = 64 * 1024;

  // Registers and the receive FIFO; the transmitted bytes are not saved.
  std::string snapshotKind() const override { return "pl011"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  static constexpr uint64_t UARTDR = 0x000, UARTFR = 0x018, UARTIBRD = 0x024, UARTFBRD = 0x028,
                            UARTLCR_H = 0x02C, UARTCR = 0x030, UARTIMSC = 0x038, UARTRIS = 0x03C,
                            UARTMIS = 0x040, UARTICR = 0x044;
  static constexpr uint64_t RXRIS = 0x10, TXRIS = 0x20, RXIM = 0x10;

 private:
  void updateLineLocked();

  const uint64_t base_;
  std::vector<uint8_t> output_;
  Sink sink_;
  const bool trace_;
  const IRQLine line_;
  uint64_t cr_ = 0x300;  // TXE and RXE set at reset
  uint64_t imsc_ = 0;
  uint64_t lcr_ = 0;
  uint64_t ibrd_ = 0;
  uint64_t fbrd_ = 0;
  std::deque<uint8_t> rx_;
  uint64_t ris_ = 0;  // only RXRIS is ever stored
  mutable std::mutex lock_;
};

}  // namespace davoz
