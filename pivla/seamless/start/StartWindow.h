#pragma once
// The runner window's controller as the seamless start sees it: the VM window, its name, the
// object that answers its menu actions, its guest view's focus, its view mode and an automatic
// guest resolution for a user display setting. The runner's seamless start links play it over
// the window controller, held weakly: once it is gone there is no window and nothing happens.
//
// Main thread.
#include <memory>
#include <string>

namespace ui {
class NSObject;
class NSWindow;
}  // namespace ui

namespace pivla::seamless {

class StartWindow {
 public:
  virtual ~StartWindow() = default;
  virtual std::shared_ptr<ui::NSWindow> vmWindow() const = 0;
  virtual std::string vmName() const = 0;
  virtual std::shared_ptr<ui::NSObject> menuTarget() const = 0;
  // Makes the guest view the VM window's first responder.
  virtual void focusGuestView() = 0;
  virtual void applyViewMode(bool resetRestore) = 0;
  // Schedules an automatic guest resolution with the reason of a user display setting.
  virtual void scheduleUserDisplayResolution() = 0;
};

}  // namespace pivla::seamless
