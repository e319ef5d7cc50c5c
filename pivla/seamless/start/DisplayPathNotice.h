#pragma once
// The slow display path notice: a few seconds after seamless mode became active, which way the
// guest draws is checked and logged. Only through the paravirtual display does the runner get
// dirty rectangles and can the guest resolution follow the Mac screens; when the device is there
// but its guest driver is not active yet, the user is told once per run.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include "base/SerialQueue.h"
#include "vmm/agent/NotifyTrayMessages.h"

namespace pivla::seamless {

class DisplayPathNotice : public std::enable_shared_from_this<DisplayPathNotice> {
 public:
  static constexpr double kDelay = 4.0;

  // What the check reads, at the moment it runs.
  struct State {
    bool active = false;
    bool presenter = false;          // the paravirtual display's presenter exists
    bool presenterHasSize = false;   // its guest driver has set a mode
    int surfaceW = 0, surfaceH = 0;  // the last guest frame surface
  };
  struct Inputs {
    std::function<State()> state;
    // The guest integrations' notifications; absent when the runner has none.
    std::function<void(const davoz::GuestToast&)> postToast;
  };

  static std::shared_ptr<DisplayPathNotice> make(Inputs inputs);

  // Called when seamless mode has become active: the check runs kDelay seconds later on the main
  // queue, unless this object is gone by then.
  void scheduleAfterActivation();
  void checkDisplayPath();

  bool displayHintShown() const { return displayHintShown_; }  // for tests
  static davoz::GuestToast toast();

 private:
  explicit DisplayPathNotice(Inputs inputs) : inputs_(std::move(inputs)) {}
  Inputs inputs_;
  bool displayHintShown_ = false;
};

}  // namespace pivla::seamless
