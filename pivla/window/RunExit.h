#pragma once
// The run's orderly exit as the window ends it (a close, the power items, a restart): the
// runner's mode plays it; without one, the process ends at once.
//
// Main thread.
#include <cstdint>

namespace pivla {

class RunExit {
 public:
  virtual ~RunExit() = default;
  // Does not return.
  virtual void exit(int32_t status) = 0;
};

}  // namespace pivla
