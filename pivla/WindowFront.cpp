#include "pivla/WindowFront.h"

#include "pivla/LinuxWindow.h"
#include "pivla/UEFIWindow.h"
#include "pivla/session/RunnerSession.h"

namespace pivla {

WindowFront::WindowFront(RunnerSession& session)
    : session_(session), window_(session.bootHandOver(), session.state()) {}

void WindowFront::run() {
  if (session_.mode() == "uefi") runUEFIWithWindow(session_, window_);
  runLinuxWithWindow(session_, window_);
}

}  // namespace pivla
