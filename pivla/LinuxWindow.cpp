/*
 * Fills a GuestWindow::Info from the session, then passes it with a boot closure to
 * WindowMode::run, which does not return. The closure calls bootLinuxGuest, which leaves the
 * display, keyboard and tablet in the session's hand-over and then calls the front's devicesReady.
 */
#include "pivla/LinuxWindow.h"

#include <cstdio>
#include <cstdlib>

#include "pivla/LinuxBootMode.h"
#include "pivla/RunnerState.h"
#include "pivla/WindowRoles.h"
#include "pivla/WiredParts.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/WindowMode.h"

namespace pivla {

namespace {

// Closing the window ends the run as a window-less run's end does (the console's terminal gets
// its settings back).
class LinuxRunExit final : public RunExit {
 public:
  explicit LinuxRunExit(RunnerState& run) : run_(run) {}
  void exit(int32_t status) override { run_.exit(status); }

 private:
  RunnerState& run_;
};

}  // namespace

void runLinuxWithWindow(RunnerSession& session, WindowMode& window) {
  const RunnerConfig& config = session.config();
  // A reference, not a copy: info.hooks keeps its address, so the hooks must live as long as the
  // window.
  const GuestWindowHooks& roles = buildWindowRoles(session, WindowRun::linuxGuest());
  GuestWindow::Info info = GuestWindow::defaultInfo();
  // Replaces the default exit, so the window's status goes through RunnerState::exit.
  info.exit = std::make_shared<LinuxRunExit>(session.state());
  info.onClose = config.window.onClose;
  info.settings = config.window;
  info.displaySettings = &session.displaySettings();
  info.previewWriters = session.state().previewWriters();
  info.vcpus = config.cpus;
  info.cursor = wiredParts(session).cursor;
  info.pointerLayout = session.pointerLayout();
  info.perf = &session.perf();
  info.hooks = &roles;
  window.run([&session] { bootLinuxGuest(session, session.args(), session.config()); }, std::move(info));
}

}  // namespace pivla
