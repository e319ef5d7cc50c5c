#pragma once
// Seamless mode as the guest integration and the VM window read it, over the run's seamless controller and its
// automatic start. Both come later than the integration (the controller with the window, the
// automatic start with seamless mode's start), so each call finds them in the session anew;
// before they exist, seamless mode is off.
//
// Main thread.
#include "pivla/integration/SeamlessAutoStartLink.h"
#include "pivla/integration/SeamlessDock.h"
#include "pivla/integration/SeamlessMode.h"
#include "pivla/window/SeamlessStartState.h"

namespace pivla {

class RunnerSession;

class SeamlessRunnerLinks : public integration::SeamlessMode,
                            public integration::SeamlessDock,
                            public integration::SeamlessAutoStartLink,
                            public SeamlessStartState {
 public:
  // The session outlives these links.
  explicit SeamlessRunnerLinks(RunnerSession& session) : session_(session) {}

  bool active() const override;
  bool starting() const override;
  void reapplyLastList() override;

  std::vector<davoz::GuestWindowInfo> dockWindows() const override;
  bool groupDockWindows() const override;
  std::shared_ptr<ui::NSImage> windowIcon(int64_t id) const override;
  void focusWindow(int64_t id) override;
  void openNewWindow(int64_t id) override;

  // The automatic start is pending (its indicator shows): for the applications menu and the
  // window alike.
  bool pending() const override;
  void windowRequested() override;

  std::optional<std::pair<int, int>> bootResolution() const override;
  // From the first page, making the introduction if it is not there yet.
  void showIntro() override;

 private:
  RunnerSession& session_;
};

}  // namespace pivla
