#include "pivla/LinuxWindow.h"

#include <cstdio>
#include <cstdlib>

#include "pivla/LinuxBootMode.h"
#include "pivla/RunnerState.h"
#include "pivla/UEFIWindow.h"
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
  installGuestWindowHooks(session);
  // The Linux mode's SIGTERM only syncs the disk and ends the process: there is no power button
  // for the close policy "shutdown" to press.
  session.windowHooks().sigtermInstalled = false;
  GuestWindow::Info info = GuestWindow::defaultInfo();
  info.exit = std::make_shared<LinuxRunExit>(session.state());
  info.onClose = config.window.onClose;
  info.settings = config.window;
  info.displaySettings = &session.displaySettings();
  info.previewWriters = session.state().previewWriters();
  info.vcpus = config.cpus;
  info.cursor = session.cursor();
  info.pointerLayout = session.pointerLayout();
  info.perf = &session.perf();
  info.hooks = &session.windowHooks();
  window.run([&session] { bootLinuxGuest(session, session.args(), session.config()); }, std::move(info));
}

}  // namespace pivla
