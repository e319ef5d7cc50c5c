#pragma once
// The slow display path notice: a few seconds after seamless mode became active, which way the
// guest draws is checked and logged. Only through the paravirtual display does the runner get
// dirty rectangles and can the guest resolution follow the Mac screens; when the device is there
// but its guest driver is not active yet, the user is told once per run.
//
// Main thread only.
#include <memory>
#include <optional>

#include "base/SerialQueue.h"
#include "pivla/agent/GuestToastPoster.h"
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
  // What the check reads it from: seamless mode's controller plays it.
  class Source {
   public:
    virtual ~Source() = default;
    virtual State displayPathState() const = 0;
  };

  // `source` is held weakly: once it is gone the check finds seamless mode off. `toasts`: the
  // guest integrations' notifications, which outlive this notice; none when the runner has none.
  static std::shared_ptr<DisplayPathNotice> make(std::weak_ptr<const Source> source, GuestToastPoster* toasts);

  // Called when seamless mode has become active: the check runs kDelay seconds later on the main
  // queue, unless this object is gone by then.
  void scheduleAfterActivation();
  void checkDisplayPath();

  bool displayHintShown() const { return displayHintShown_; }  // for tests
  static davoz::GuestToast toast();

 private:
  DisplayPathNotice(std::weak_ptr<const Source> source, GuestToastPoster* toasts)
      : source_(std::move(source)), toasts_(toasts) {}
  std::weak_ptr<const Source> source_;
  GuestToastPoster* toasts_;
  bool displayHintShown_ = false;
};

}  // namespace pivla::seamless
