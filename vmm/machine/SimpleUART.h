#pragma once
// A write-only console for bare test programs: each byte stored at offset 0 is kept and passed
// to the sink.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz {

class SimpleUART : public MMIODevice {
 public:
  using Sink = std::function<void(uint8_t)>;
  explicit SimpleUART(uint64_t base, Sink sink = nullptr) : base_(base), sink_(std::move(sink)) {}

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return 4096; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t offset, int size, uint64_t value) override;

  std::vector<uint8_t> output() const;

 private:
  const uint64_t base_;
  std::vector<uint8_t> buf_;
  mutable std::mutex lock_;
  Sink sink_;
};

}  // namespace davoz
