#pragma once
// What the integration features need of runner parts that live elsewhere (seamless mode), as
// process-wide callbacks that their owners fill at the runner's start. Empty callbacks read as
// "seamless mode off".
//
// Main thread only.
#include <functional>

namespace pivla::integration {

struct RunnerLinks {
  // Seamless mode runs (the process-wide flag of the seamless controller).
  std::function<bool()> seamlessActive;
  // Seamless mode is still starting.
  std::function<bool()> seamlessStarting;
  // Applies the seamless controller's last guest window list again (the guest's own toast
  // windows are then shown or hidden as the notification setting says).
  std::function<void()> reapplyLastList;

  static RunnerLinks& shared();
  bool seamless() const;
};

}  // namespace pivla::integration
