#pragma once
// What a vCPU does with a guest load or store outside RAM, for tests that drive devices without
// running guest code: find the device whose window holds the address and call it with the
// offset and the value masked to the access size.
#include <cstdint>
#include <memory>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz::testsupport {

class MMIOBus {
 public:
  void attach(std::shared_ptr<MMIODevice> device) { devices_.push_back(std::move(device)); }
  // An address no device holds fails the test and reads 0.
  uint64_t read(uint64_t address, int size);
  void write(uint64_t address, int size, uint64_t value);

 private:
  MMIODevice* find(uint64_t address);
  std::vector<std::shared_ptr<MMIODevice>> devices_;
};

}  // namespace davoz::testsupport
