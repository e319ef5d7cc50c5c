#pragma once
// The VM window as the test sets it: the facts are the test's own, read at each call.
#include "pivla/control/AutoPauseController.h"

namespace pivla {

class FakeAutoPauseWindow : public AutoPauseController::Window {
 public:
  struct Facts {
    bool exists = true;
    bool miniaturized = false;
    bool visible = true;
  };
  FakeAutoPauseWindow(const void* identity, const Facts& facts) : identity_(identity), facts_(facts) {}
  const void* identity() const override { return identity_; }
  bool exists() const override { return facts_.exists; }
  bool miniaturized() const override { return facts_.miniaturized; }
  bool visible() const override { return facts_.visible; }

 private:
  const void* identity_;
  const Facts& facts_;
};

}  // namespace pivla
