#pragma once
// The run host's owner as the test sets it: a window (the VM is then the window's) or a VM
// without one, the game starts and ends it hears, and the VM's game-mode preference.
#include <string>
#include <vector>

#include "pivla/integration/ExeRunHost.h"
#include "pivla/window/GuestWindowController.h"

namespace pivla {

class FakeExeRunOwner : public ExeRunHost::Owner {
 public:
  // The game starts and ends go to `games`, which outlives the owner.
  explicit FakeExeRunOwner(std::vector<std::string>& games) : games_(games) {}
  std::shared_ptr<GuestWindowController> controller() const override { return window; }
  std::optional<ExeRunHost::VM> vm() const override {
    if (window) return ExeRunHost::VM{window->info.name, window->info.bundlePath};
    return vmWithoutWindow;
  }
  void gameStarted(int64_t seq) override { games_.push_back("start " + std::to_string(seq)); }
  void gameEnded(int64_t seq) override { games_.push_back("end " + std::to_string(seq)); }
  bool vmPreference() const override { return preference; }

  std::shared_ptr<GuestWindowController> window;
  std::optional<ExeRunHost::VM> vmWithoutWindow;
  bool preference = false;

 private:
  std::vector<std::string>& games_;
};

}  // namespace pivla
