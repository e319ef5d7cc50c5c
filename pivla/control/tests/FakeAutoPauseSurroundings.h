#pragma once
// The application, the runner's modes and the host as the test sets them, read at each call.
#include "pivla/control/AutoPauseController.h"

namespace pivla {

class FakeAutoPauseSurroundings : public AutoPauseController::Surroundings {
 public:
  struct Facts {
    bool applicationHidden = false;
    bool seamlessActive = false;
    bool screenLocked = false;
    bool gameModeActive = false;
  };
  explicit FakeAutoPauseSurroundings(const Facts& facts) : facts_(facts) {}
  bool applicationHidden() const override { return facts_.applicationHidden; }
  bool seamlessActive() const override { return facts_.seamlessActive; }
  bool screenLocked() const override { return facts_.screenLocked; }
  bool gameModeActive() const override { return facts_.gameModeActive; }

 private:
  const Facts& facts_;
};

}  // namespace pivla
