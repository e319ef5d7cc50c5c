#pragma once
// Receives a device's interrupt line and MSIs in tests: records every level driven and every
// message sent, and calls the test's hooks (set before the device runs). Devices may call it from
// their own threads.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vmm/machine/IRQLine.h"
#include "vmm/machine/MSITarget.h"

namespace davoz::machinetest {

class LineLog final : public IRQLine::Receiver, public MSITarget::Receiver, public std::enable_shared_from_this<LineLog> {
 public:
  static std::shared_ptr<LineLog> make() { return std::make_shared<LineLog>(); }

  IRQLine line(uint32_t number = 0) { return IRQLine(weak_from_this(), number); }
  MSITarget msi() { return MSITarget(weak_from_this()); }
  // Lines `first`...`first + 3`, as a PCI host's four INTx SPIs.
  std::array<IRQLine, 4> fourLines(uint32_t first) {
    return {line(first), line(first + 1), line(first + 2), line(first + 3)};
  }

  std::vector<bool> levels() const {
    std::lock_guard guard(lock_);
    return levels_;
  }
  // The line numbers in the order their levels came.
  std::vector<uint32_t> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }
  std::vector<std::pair<uint64_t, uint32_t>> messages() const {
    std::lock_guard guard(lock_);
    return messages_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    levels_.clear();
    lines_.clear();
    messages_.clear();
  }

  std::function<void(bool level)> onLevel;
  std::function<void(uint64_t address, uint32_t data)> onMSI;

  void setLine(uint32_t line, bool level) override {
    {
      std::lock_guard guard(lock_);
      levels_.push_back(level);
      lines_.push_back(line);
    }
    if (onLevel) onLevel(level);
  }
  void sendMSI(uint64_t address, uint32_t data) override {
    {
      std::lock_guard guard(lock_);
      messages_.emplace_back(address, data);
    }
    if (onMSI) onMSI(address, data);
  }

 private:
  mutable std::mutex lock_;
  std::vector<bool> levels_;
  std::vector<uint32_t> lines_;
  std::vector<std::pair<uint64_t, uint32_t>> messages_;
};

}  // namespace davoz::machinetest
