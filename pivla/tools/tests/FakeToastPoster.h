#pragma once
// The guest notifications as the test sees them: records each toast posted.
#include <vector>

#include "pivla/agent/GuestToastPoster.h"

namespace pivla {

class FakeToastPoster : public GuestToastPoster {
 public:
  void postToast(const davoz::GuestToast& toast) override { toasts.push_back(toast); }
  std::vector<davoz::GuestToast> toasts;
};

}  // namespace pivla
