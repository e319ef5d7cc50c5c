#pragma once
// The Windows-program run host as game mode drives it: records what it was asked to do.
#include <vector>

#include "pivla/gamemode/GameModeController.h"

namespace pivla {

class FakeRunHost : public GameRunHost {
 public:
  void start() override { ++starts; }
  void writeRecord() override { ++records; }
  bool sessionSeen() const override { return seen; }
  void dispatch(const davoz::ExeRunRequest& r) override { dispatched.push_back(r); }
  void enqueue(const davoz::ExeRunRequest& r) override { queued.push_back(r); }
  int starts = 0, records = 0;
  bool seen = false;
  std::vector<davoz::ExeRunRequest> dispatched, queued;
};

}  // namespace pivla
