#pragma once
// The guest's console bytes on a descriptor (the runner's standard output), written in runs
// rather than one system call per byte: a line end or a full buffer is written at once, and a
// partial line (a prompt, a progress dot, an echoed key) is written by the flusher within
// `holdSeconds`, so a person watching never waits for a byte that was sent.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/Worker.h"

namespace pivla {

class ConsoleOutput {
 public:
  static constexpr size_t bufferLimit = 4096;
  static constexpr double defaultHoldSeconds = 0.002;

  explicit ConsoleOutput(int fd, double holdSeconds = defaultHoldSeconds);
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // One byte from the guest; any thread (the UART's sink, under its lock).
  void put(uint8_t byte);
  // `put` as a UART's byte sink; the output outlives the sink.
  std::function<void(uint8_t)> sink() {
    return [this](uint8_t byte) { put(byte); };
  }
  // Writes whatever is held.
  void flush();
  // The flusher's body: writes a held partial line `holdSeconds` after its first byte, until stop.
  void runFlusher(const base::StopToken& stop);

 private:
  void writeLocked();

  const int fd_;
  const double holdSeconds_;
  const int wakeFd_;  // eventfd: a partial line is waiting
  std::mutex lock_;
  std::vector<uint8_t> held_;
  bool pending_ = false;
};

}  // namespace pivla
