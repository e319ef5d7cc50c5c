#pragma once
// Seamless mode's start as the test sets it: a pending automatic start, its boot resolution, the
// introductions opened, and (as its installer) what happens when a window's start is made.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pivla/window/SeamlessStartInstaller.h"
#include "pivla/window/SeamlessStartState.h"

namespace pivla::windowtest {

class FakeSeamlessStart : public SeamlessStartState, public SeamlessStartInstaller {
 public:
  bool pending() const override { return isPending; }
  std::optional<std::pair<int, int>> bootResolution() const override { return boot; }
  void showIntro() override { ++intros; }
  void install(const std::shared_ptr<GuestWindowController>& controller) override {
    ++installs;
    if (onInstall) onInstall(controller);
  }

  bool isPending = false;
  std::optional<std::pair<int, int>> boot;
  int intros = 0;
  int installs = 0;
  std::function<void(const std::shared_ptr<GuestWindowController>&)> onInstall;
};

}  // namespace pivla::windowtest
