#include "pivla/HeadlessFront.h"

#include "pivla/LinuxBootMode.h"
#include "pivla/RunnerState.h"
#include "pivla/RunnerWiring.h"
#include "pivla/UEFIBoot.h"
#include "pivla/WindowAgentHost.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/session/RunnerSession.h"
#include "platform/runloop/Timer.h"

namespace pivla {

// Here, above both wiring files whose parts it installs, so that neither calls into the other
// and back.
void installWithoutWindow(RunnerSession& session, const IntegrationSettings& settings,
                          const GameModeSettings& gameMode) {
  // The guest still hears the reduced-effects setting (and the pipe's changes to it); the mode,
  // DPI and resume hold are the window's and stay absent.
  session.displaySettings().configure(session.config().window.display);
  session.setAgentWindow(makeWindowAgentHost(session.displaySettings()));
  installIntegrationWithoutWindow(session, settings);
  installRunHostWithoutWindow(session, settings, gameMode);
}

void HeadlessFront::run() {
  installWithoutWindow(session_, session_.config().integration, session_.config().gameMode);
  RunnerSession& session = session_;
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
