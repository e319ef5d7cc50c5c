#pragma once
// Records every level a device drives on its interrupt line.
#include <vector>

namespace davoz::machinetest {

struct LineLog {
  std::vector<bool> levels;
  template <class Device>
  void attach(Device& device) {
    device.onIRQChange = [this](bool level) { levels.push_back(level); };
  }
};

}  // namespace davoz::machinetest
