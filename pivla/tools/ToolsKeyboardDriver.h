#pragma once
// The keyboard tools installer: with a Windows guest that has no agent, decides when typing the
// tools installation into the guest may start (automatically, or because the user asked), keeps
// the per-ISO attempt record "tools-keyboard.json" in the VM bundle, shields the guest from the
// user's own input while keys are typed, and records how each attempt ended. The typing itself
// is ToolsKeyboardSequence, run on the serial queue "tavrin.tools-keyboard".
//
// Main thread, except the sequence and the reduction of screen pictures to samples, which run
// on the queue; their results come back to the main queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "pivla/agent/AgentReadiness.h"
#include "pivla/tools/GuestKeyboards.h"
#include "pivla/tools/GuestRunState.h"
#include "pivla/tools/ToolsKeyboardSequence.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/ui/Event.h"
#include "vmm/input/InputRoute.h"
#include "vmm/integration/ToolsKeyboardInstall.h"

namespace davoz {
class XHCIController;
}

namespace pivla {

class GuestWindowController;

class ToolsKeyboardDriver : public std::enable_shared_from_this<ToolsKeyboardDriver> {
 public:
  enum class State { idle, waiting, running, installing, done };
  using Outcome = ToolsKeyboardSequence::Outcome;

  // The driver's devices and files, and the edges tests drive: `offMain` and `sleep` are the
  // driver's own queue and clock, given once to make() (the runner leaves both to the driver).
  struct Parts {
    // The USB keyboard (keys and its LEDs); null without one. Each key goes to one keyboard,
    // this or the view's virtio keyboard, as the window's keys do.
    std::shared_ptr<davoz::XHCIController> usb;
    std::vector<std::string> isoPaths;
    std::optional<std::string> bundlePath;
    // Runs work off the main thread (default: the driver's serial queue).
    std::function<void(std::function<void()>)> offMain;
    // The sequence's pauses (default: sleeping the queue's thread).
    std::function<void(int ms)> sleep;
    // Installs the local input monitor (default: the application's); returns its token.
    bool installMonitor = true;
  };

  static constexpr double agentWait = 600;

  // `settings` are the window's: the guest's kind, whether an agent is expected, and whether the
  // tools may install by themselves and with the 3D drivers. `agent` outlives the driver.
  static std::shared_ptr<ToolsKeyboardDriver> make(Parts parts, const WindowSettings& settings,
                                                   const AgentReadiness& agent,
                                                   std::shared_ptr<const GuestRunState> run,
                                                   std::shared_ptr<GuestKeyboards> keyboards);
  // The parts of a window controller (its ISO slots and bundle).
  static Parts partsOf(GuestWindowController& controller, std::shared_ptr<davoz::XHCIController> usb);
  // The keyboards and picture of its guest view.
  static std::shared_ptr<GuestKeyboards> keyboardsOf(GuestWindowController& controller);
  ~ToolsKeyboardDriver();
  ToolsKeyboardDriver(const ToolsKeyboardDriver&) = delete;
  ToolsKeyboardDriver& operator=(const ToolsKeyboardDriver&) = delete;

  State state() const { return state_; }
  bool busy() const { return state_ == State::waiting || state_ == State::running || state_ == State::installing; }
  bool overlayHidden() const { return overlayHidden_; }
  // The overlay's "Gizle".
  void hideOverlay();
  std::function<void()> onChange;

  void tick();
  bool requestInstall();
  void finish(const Outcome& outcome);
  // The input shield; returns the event to deliver, or none to swallow it.
  std::optional<ui::NSEvent> handleLocalEvent(const ui::NSEvent& event);

  std::optional<std::string> toolsISOPath() const;
  std::string currentISOKey() const;
  // Inspected by tests.
  int swallowedKeys() const { return swallowedKeys_; }
  int streak() const { return streak_; }
  bool abortRequested() const { return sequence_ && sequence_->abortFlag.load(); }

 private:
  class MainQueueGuest;
  ToolsKeyboardDriver(const AgentReadiness& agent, std::shared_ptr<const GuestRunState> run,
                      std::shared_ptr<GuestKeyboards> keyboards);
  double now() const;
  bool agentReady() const;
  davoz::ToolsKeyboardInstallPolicy::Decision policyDecision() const;
  void decideAfterSample(std::optional<davoz::ToolsScreenSample> sample);
  void startInstall();
  std::optional<bool> readNumLock() const;
  void sendKey(uint16_t code, bool down);
  void recordResult(const std::string& result, bool countsAsAttempt);
  std::optional<davoz::ToolsKeyboardInstallRecord> loadRecord() const;
  void changed();

  Parts parts_;
  const AgentReadiness& agent_;
  std::shared_ptr<const GuestRunState> run_;
  std::shared_ptr<GuestKeyboards> keyboards_;
  // What the running sequence reaches of the guest; lives as long as any sequence.
  std::shared_ptr<MainQueueGuest> sequenceGuest_;
  davoz::GuestOSHint guest_;
  // An agent is expected and neither automatic installation nor the keyboard installer is off.
  bool autoAllowed_ = false;
  bool gpu_ = false;
  State state_ = State::idle;
  double started_ = 0;
  double lastUserInput_ = -std::numeric_limits<double>::infinity();
  std::optional<uint64_t> monitor_;
  int streak_ = 0;
  bool userRequested_ = false;
  bool attempted_ = false;
  std::string lastReason_;
  double installDeadline_ = 0;
  // The running sequence (its abort flag is the shield's).
  std::shared_ptr<ToolsKeyboardSequence> sequence_;
  int swallowedKeys_ = 0;
  std::shared_ptr<base::SerialQueue> queue_;
  bool overlayHidden_ = false;
  bool sampling_ = false;  // a tick's sample is being reduced off the main thread
  davoz::InputRoute route_;  // main thread, like sendKey
};

}  // namespace pivla
