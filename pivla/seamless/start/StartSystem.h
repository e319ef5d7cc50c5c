#pragma once
// What the seamless start reads of the runner and the system: the display quality (it changes
// at run time), whether a disk image already holds a partition table (a Windows set-up is over)
// and the desktop's wish for less motion. The runner's seamless start links play it.
//
// Main thread.
#include <string>

#include "vmm/display/policies/DisplayQuality.h"

namespace pivla::seamless {

class StartSystem {
 public:
  virtual ~StartSystem() = default;
  virtual davoz::DisplayQuality displayQuality() const = 0;
  virtual bool diskPartitioned(const std::string& path) const = 0;
  virtual bool reduceMotion() const = 0;
};

}  // namespace pivla::seamless
