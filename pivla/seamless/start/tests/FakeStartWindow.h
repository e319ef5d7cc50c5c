#pragma once
// The runner window's controller as the start tests see it: the test's VM window named "Ofis",
// a menu target, and each call recorded by name in `calls`.
#include <memory>
#include <string>
#include <vector>

#include "pivla/seamless/start/StartWindow.h"
#include "platform/ui/Window.h"

namespace pivla::seamless {

class FakeStartWindow : public StartWindow {
 public:
  std::shared_ptr<ui::NSWindow> vmWindow() const override { return window; }
  std::string vmName() const override { return "Ofis"; }
  std::shared_ptr<ui::NSObject> menuTarget() const override { return target; }
  void focusGuestView() override { calls.push_back("focus"); }
  void applyViewMode(bool reset) override { calls.push_back(reset ? "applyViewMode true" : "applyViewMode false"); }
  void scheduleUserDisplayResolution() override { calls.push_back("resolution"); }

  std::shared_ptr<ui::NSWindow> window;
  std::shared_ptr<ui::NSObject> target = std::make_shared<ui::NSObject>();
  std::vector<std::string> calls;  // "focus", "applyViewMode false", "resolution"
};

}  // namespace pivla::seamless
