#pragma once
// What game mode changes outside the window: the runner's battery-saver evaluation (after the
// facts changed), the association of the mouse with the cursor position, and the sound card's
// output backlog. The runner's wiring plays it.
//
// Main thread.
namespace pivla {

class GameHostEffects {
 public:
  virtual ~GameHostEffects() = default;
  virtual void reevaluatePower() = 0;
  // Dissociates (false) or associates (true) the mouse and the cursor position.
  virtual void associateMouse(bool associate) = 0;
  // Shortens (true) or restores the sound card's output backlog; nothing without a sound card.
  virtual void audioLatency(bool lowLatency) = 0;
};

}  // namespace pivla
