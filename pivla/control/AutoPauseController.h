#pragma once
// Pauses the VM when its window has been out of sight for HV_AUTOPAUSE minutes and resumes it
// as soon as the window is seen again. Out of sight: the window is gone or miniaturised, the
// application is hidden, the window is not visible, or the user's screen is locked; in seamless
// mode only a hidden application counts. A pause or resume made by anyone else takes the pause
// out of this controller's hands.
//
// The window side (the overlay coordinator) creates it with the window and the surroundings it
// can read; the controller observes the window and application notifications by name.
//
// Threads: main thread only (notifications on the main queue, the timer on the main run loop).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/Timer.h"
#include "vmm/runner/PausePolicies.h"

namespace pivla {

class GuestPause;

class AutoPauseController {
 public:
  // The VM window as the controller sees it. `identity` is the object of the window's
  // notifications, read once when the controller is made.
  class Window {
   public:
    virtual ~Window() = default;
    virtual const void* identity() const = 0;
    virtual bool exists() const = 0;
    virtual bool miniaturized() const = 0;
    virtual bool visible() const = 0;
  };
  // What the controller reads of the application, the runner's modes and the host.
  class Surroundings {
   public:
    virtual ~Surroundings() = default;
    virtual bool applicationHidden() const = 0;
    // Seamless mode on, or its automatic start under way.
    virtual bool seamlessActive() const = 0;
    virtual bool screenLocked() const = 0;
    virtual bool gameModeActive() const = 0;
  };

  static constexpr double checkInterval = 5.0;

  // Nothing when HV_AUTOPAUSE gives no delay (unset, not a number, zero or negative).
  static std::unique_ptr<AutoPauseController> make(const std::optional<std::string>& env,
                                                    std::unique_ptr<const Window> window,
                                                    std::unique_ptr<const Surroundings> surroundings,
                                                    GuestPause& pause);
  ~AutoPauseController();
  AutoPauseController(const AutoPauseController&) = delete;
  AutoPauseController& operator=(const AutoPauseController&) = delete;

  void evaluate();
  void tick();
  bool isHidden() const;
  void guestPauseChanged();

  // Called after an automatic resume (the overlay coordinator sets it).
  std::function<void()> onAutoResumed;
  const davoz::AutoPausePolicy& policy() const { return policy_; }
  // Whether the 5 s check runs (for tests).
  bool timerRunning() const { return timer_ != nullptr; }

 private:
  AutoPauseController(davoz::AutoPausePolicy policy, std::unique_ptr<const Window> window,
                      std::unique_ptr<const Surroundings> surroundings, GuestPause& pause);
  double now() const;

  davoz::AutoPausePolicy policy_;
  std::unique_ptr<const Window> window_;
  std::unique_ptr<const Surroundings> surroundings_;
  GuestPause& pause_;
  std::shared_ptr<runloop::Timer> timer_;
  std::vector<uint64_t> observers_;
  std::shared_ptr<AutoPauseController*> self_;
};

// The delay in whole seconds for the log, within the 64-bit range.
long long autoPauseSecondsText(double delay);

}  // namespace pivla
