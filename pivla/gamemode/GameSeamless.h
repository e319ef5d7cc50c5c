#pragma once
// Seamless mode as game mode sees it: whether it is on (game mode then leaves the window's full
// screen alone), and whether a Windows application is shown full screen in it. The runner's
// wiring plays it over the run's seamless controller.
//
// Main thread.
namespace pivla {

class GameSeamless {
 public:
  virtual ~GameSeamless() = default;
  virtual bool active() const = 0;
  virtual bool fullscreenAppShown() const = 0;
};

}  // namespace pivla
