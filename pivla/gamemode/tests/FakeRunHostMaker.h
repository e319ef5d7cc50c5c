#pragma once
// Makes a fake run host at game mode's first use and keeps the last one made.
#include <memory>

#include "pivla/gamemode/GameRunHostMaker.h"
#include "pivla/gamemode/tests/FakeRunHost.h"

namespace pivla {

class FakeRunHostMaker : public GameRunHostMaker {
 public:
  std::shared_ptr<GameRunHost> makeRunHost(GameModeController&) override {
    made = std::make_shared<FakeRunHost>();
    return made;
  }
  std::shared_ptr<FakeRunHost> made;
};

}  // namespace pivla
