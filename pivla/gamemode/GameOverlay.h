#pragma once
// The frame-rate and input-latency label in the top-right corner of the guest view while game
// mode is on and the user asked for it. The frame rate comes from the paravirtual display's
// present counter, read every 0.5 s; the latency from the game-mode controller's meter.
//
// Main thread only. The register read goes through the device's own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/Timer.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "vmm/input/RelativeMouse.h"

namespace davoz {
class UEFIBoard;
}

namespace pivla {

class GameOverlay : public std::enable_shared_from_this<GameOverlay> {
 public:
  using MeterSource = std::function<davoz::FrameRateMeter()>;
  // The display's 32-bit present count, absent when the machine has no paravirtual display.
  using PresentCounter = std::function<std::optional<uint32_t>()>;

  static constexpr double refreshInterval = 0.5;

  static std::shared_ptr<GameOverlay> make(const std::shared_ptr<ui::NSView>& view, MeterSource meter,
                                           PresentCounter counter);

  // Recomputes and sets the label's text.
  void refresh(const davoz::FrameRateMeter& meter);
  // Stops the timer and takes the label off the view.
  void remove();

  std::shared_ptr<ui::NSTextField> label;
  std::shared_ptr<runloop::Timer> timer;
  std::optional<uint32_t> lastCount;
  double lastT = 0;
  double fps = 0;

  // The present counter of the paravirtual display of `board` (the running one; none: none).
  static std::optional<uint32_t> machinePresentCount(const davoz::UEFIBoard* board);

 private:
  GameOverlay() = default;
  void place();
  PresentCounter counter_;
};

// Seconds on the main loop's clock (the system uptime of the runner; virtual in tests).
double uptimeSeconds();

}  // namespace pivla
