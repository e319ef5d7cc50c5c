/*
 * Installs the windowless parts on the calling thread, then starts the boot thread and stays in
 * the main run loop. The install comes first, so what it sets up exists before guest code can run.
 */
#include "pivla/HeadlessFront.h"

#include "pivla/LinuxBootMode.h"
#include "pivla/RunnerState.h"
#include "pivla/WindowRoles.h"
#include "pivla/UEFIBoot.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/session/RunnerSession.h"
#include "platform/runloop/Timer.h"

namespace pivla {

void HeadlessFront::run() {
  installWithoutWindow(session_, session_.config().integration, session_.config().gameMode);
  RunnerSession& session = session_;
  // Any mode other than "uefi" takes the Linux branch.
  const bool uefi = session.mode() == "uefi";
  session.state().ownBootThread(std::make_shared<OwnedThread>("boot", [&session, uefi](const OwnedThread::StopToken&) {
    if (uefi) {
      bootUEFIGuest(session, session.args(), session.config());
    } else {
      bootLinuxGuest(session, session.args(), session.config());
    }
  }));
  // The run ends the process through its exit path.
  for (;;) runloop::RunLoop::main().run();
}

}  // namespace pivla
