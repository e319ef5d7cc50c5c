#pragma once
// Seamless mode as the test sets it.
#include "pivla/gamemode/GameSeamless.h"

namespace pivla {

class FakeGameSeamless : public GameSeamless {
 public:
  bool active() const override { return isActive; }
  bool fullscreenAppShown() const override { return fullscreenApp; }
  bool isActive = false;
  bool fullscreenApp = false;
};

}  // namespace pivla
