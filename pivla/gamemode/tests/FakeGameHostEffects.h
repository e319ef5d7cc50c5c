#pragma once
// What game mode changes outside the window, as the test sees it: power evaluations counted, the
// mouse's associations recorded, and the output backlog set on a real sound card.
#include <memory>
#include <vector>

#include "pivla/gamemode/GameHostEffects.h"
#include "vmm/audio/HDAudioController.h"

namespace pivla {

class FakeGameHostEffects : public GameHostEffects {
 public:
  explicit FakeGameHostEffects(std::shared_ptr<davoz::HDAudioController> audio) : audio_(std::move(audio)) {}
  void reevaluatePower() override { ++powerEvaluations; }
  void associateMouse(bool associate) override { associations.push_back(associate); }
  void audioLatency(bool lowLatency) override { audio_->setLowLatencyOutput(lowLatency); }

  int powerEvaluations = 0;
  std::vector<bool> associations;

 private:
  std::shared_ptr<davoz::HDAudioController> audio_;
};

}  // namespace pivla
