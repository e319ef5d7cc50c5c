#pragma once
// What a VM run shows the user: a window (WindowFront) or nothing but the console and the main
// run loop (HeadlessFront). The entry picks one from the settings before the session runs; the
// session's run hands it the machine's boot, and the boot thread tells it when the board's
// devices are in the session's hand-over.
#include <memory>
#include <optional>

namespace davoz {
class VDisplayPresenter;
}
namespace graphics {
class CGImage;
}

namespace pivla {

class RunnerFront {
 public:
  virtual ~RunnerFront() = default;

  // Main thread, once: wires the parts the front needs, starts the boot thread and serves the
  // front's loop; never returns (the run ends the process through its exit path).
  [[noreturn]] virtual void run() = 0;
  // Boot thread, once the board exists: returns when the front is ready for the guest's first
  // frame and key.
  virtual void devicesReady() = 0;
  // Main thread: the paravirtual display's presenter the front shows the guest through, once it
  // has one (none without the device, and without a window).
  virtual std::shared_ptr<davoz::VDisplayPresenter> vdisplayPresenter() const { return nullptr; }
  // Main thread: the guest's picture the front shows, for the control pipe's screenshots;
  // nothing while there is no window to take it from (and never without a window), a null
  // picture while the window has had no frame yet.
  virtual std::optional<std::shared_ptr<const graphics::CGImage>> latestFrame() const { return std::nullopt; }
};

}  // namespace pivla
