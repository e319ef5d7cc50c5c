#pragma once
// Seamless mode as the test sets it; counts the times the last window list is applied again.
#include "pivla/integration/SeamlessMode.h"

namespace pivla {

class FakeSeamlessMode : public integration::SeamlessMode {
 public:
  bool active() const override { return isActive; }
  bool starting() const override { return isStarting; }
  void reapplyLastList() override { ++reapplied; }

  bool isActive = false;
  bool isStarting = false;
  int reapplied = 0;
};

}  // namespace pivla
