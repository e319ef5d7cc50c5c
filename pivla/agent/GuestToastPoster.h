#pragma once
// Shows a toast through the guest notifications. The run's guest integration plays it; before the
// notifications exist, or without them, a toast goes nowhere.
//
// Main thread.
#include "vmm/agent/NotifyTrayMessages.h"

namespace pivla {

class GuestToastPoster {
 public:
  virtual ~GuestToastPoster() = default;
  virtual void postToast(const davoz::GuestToast& toast) = 0;
};

}  // namespace pivla
