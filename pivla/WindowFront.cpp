#include "pivla/WindowFront.h"

#include "pivla/LinuxWindow.h"
#include "pivla/UEFIWindow.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestWindowController.h"

namespace pivla {

WindowFront::WindowFront(RunnerSession& session)
    : session_(session), window_(session.bootHandOver(), session.state()) {}

void WindowFront::run() {
  if (session_.mode() == "uefi") runUEFIWithWindow(session_, window_);
  runLinuxWithWindow(session_, window_);
}

std::optional<std::shared_ptr<const graphics::CGImage>> WindowFront::latestFrame() const {
  auto c = DisplaySettings::guestWindowController();
  if (!c) return std::nullopt;
  return c->screenshot();
}

}  // namespace pivla
