/*
 * Serves the guest's register accesses and the host's input under one lock. Received bytes queue
 * in rx_ and set RXRIS, and reads of UARTDR drain them; transmitted bytes go to the sink and to a
 * bounded tail. Whatever changes the pending bits or the mask must call updateLineLocked, or the
 * interrupt line goes stale.
 */
#include "vmm/machine/PL011.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>

#include "base/Log.h"

namespace davoz {
// The caller holds lock_. With RXRIS (0x10) pending, a mask of 0x30 asserts the line and a mask of
// 0x20 leaves it low.
void PL011::updateLineLocked() {
  // TXRIS is shown in RIS/MIS but never takes part in the line level.
  line_.set((ris_ & imsc_) != 0);
}

uint64_t PL011::read(uint64_t offset, int) {
  std::lock_guard<std::mutex> lock(lock_);
  switch (offset) {
    case UARTDR: {
      if (rx_.empty()) return 0;
      uint8_t byte = rx_.front();
      rx_.pop_front();
      if (trace_) base::logDebug(base::LogTag::none, base::format("uart RX %u", byte));
      // The interrupt is withdrawn with the last byte only, so with two bytes queued the first
      // read leaves it pending.
      if (rx_.empty()) {
        ris_ &= ~RXRIS;
        updateLineLocked();
      }
      return byte;
    }
    case UARTFR:
      if (rx_.empty()) return 0x90;  // TXFE | RXFE
      if (trace_) base::logDebug(base::LogTag::none, base::format("uart FR rx=%zu", rx_.size()));
      return 0x80;  // TXFE
    case UARTIBRD: return ibrd_;
    case UARTFBRD: return fbrd_;
    case UARTLCR_H: return lcr_;
    case UARTCR: return cr_;
    case UARTIMSC: return imsc_;
    case UARTRIS: return ris_ | TXRIS;
    case UARTMIS: return (ris_ | TXRIS) & imsc_;
    case 0xFE0: return 0x11;
    case 0xFE4: return 0x10;
    case 0xFE8: return 0x14;
    case 0xFEC: return 0x00;
    case 0xFF0: return 0x0D;
    case 0xFF4: return 0xF0;
    case 0xFF8: return 0x05;
    case 0xFFC: return 0xB1;
    default: return 0;
  }
}

void PL011::write(uint64_t offset, int, uint64_t value) {
  std::lock_guard<std::mutex> lock(lock_);
  switch (offset) {
    case UARTDR: {
      auto byte = static_cast<uint8_t>(value);
      // At 131072 bytes the buffer is cut to its newest 65536.
      output_.push_back(byte);
      // Trim in halves so each byte is moved at most once on average.
      if (output_.size() >= 2 * outputTailLimit)
        output_.erase(output_.begin(), output_.end() - outputTailLimit);
      if (sink_) sink_(byte);
      break;
    }
    case UARTIBRD: ibrd_ = value; break;
    case UARTFBRD: fbrd_ = value; break;
    case UARTLCR_H: lcr_ = value; break;
    case UARTCR: cr_ = value; break;
    case UARTIMSC:
      imsc_ = value;
      updateLineLocked();
      break;
    case UARTICR:
      ris_ &= ~value;
      updateLineLocked();
      break;
    default: break;
  }
}

void PL011::receive(uint8_t byte) {
  std::lock_guard<std::mutex> lock(lock_);
  rx_.push_back(byte);
  ris_ |= RXRIS;
  updateLineLocked();
}

bool PL011::receivesByInterrupt() const {
  std::lock_guard<std::mutex> lock(lock_);
  return (imsc_ & RXIM) != 0;
}

// Between trims the buffer can hold almost twice the limit, so only its newest part is copied.
std::vector<uint8_t> PL011::output() const {
  std::lock_guard<std::mutex> lock(lock_);
  size_t keep = std::min(output_.size(), outputTailLimit);
  return std::vector<uint8_t>(output_.end() - keep, output_.end());
}

void PL011::snapshotSave(StateWriter& writer) {
  std::lock_guard<std::mutex> lock(lock_);
  // snapshotRestore reads these values by position, so the order must match there.
  for (uint64_t v : {cr_, imsc_, lcr_, ibrd_, fbrd_, ris_}) writer.u64(v);
  std::vector<uint8_t> fifo(rx_.begin(), rx_.end());
  writer.bytes(fifo);
}

void PL011::snapshotRestore(StateReader& reader, uint32_t) {
  // Read everything first so that a short payload leaves the device as it was.
  uint64_t regs[6];
  for (auto& r : regs) r = reader.u64();
  std::vector<uint8_t> fifo = reader.bytes();
  std::lock_guard<std::mutex> lock(lock_);
  cr_ = regs[0];
  imsc_ = regs[1];
  lcr_ = regs[2];
  ibrd_ = regs[3];
  fbrd_ = regs[4];
  ris_ = regs[5];
  rx_.assign(fifo.begin(), fifo.end());
}

// snapshotRestore leaves the line alone; its level is derived here from the restored registers,
// after MachineSuspend has set the GIC state.
void PL011::snapshotResumed() {
  std::lock_guard<std::mutex> lock(lock_);
  updateLineLocked();
}

}  // namespace davoz
