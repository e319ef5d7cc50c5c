#pragma once
// What the run's guest-tools parts share: the USB controller the keyboard installer types on,
// the window's updater and keyboard installer once the window made them, and the pending request
// for the tools CD. The runner's wiring makes one at start (the session keeps it) and hands it to
// the window's tools role, the control pipe's "tools" and the install entry.
//
// Main thread only.
#include <functional>
#include <memory>
#include <utility>

namespace davoz {
class XHCIController;
}

namespace pivla {

class ToolsKeyboardDriver;
class ToolsUpdater;
struct ToolsISORequest;

class ToolsSlot {
 public:
  // `usb`: the runner's xHCI controller, looked up at each use (the boot thread makes it after
  // the tools); empty or null: no USB keyboard.
  explicit ToolsSlot(std::function<std::shared_ptr<davoz::XHCIController>()> usb = {}) : usb(std::move(usb)) {}

  std::function<std::shared_ptr<davoz::XHCIController>()> usb;

  // The window's updater and keyboard installer, while they live; null otherwise.
  std::shared_ptr<ToolsUpdater> updater() const { return updater_.lock(); }
  void setUpdater(const std::shared_ptr<ToolsUpdater>& updater) { updater_ = updater; }
  std::shared_ptr<ToolsKeyboardDriver> keyboard() const { return keyboard_.lock(); }
  void setKeyboard(const std::shared_ptr<ToolsKeyboardDriver>& keyboard) { keyboard_ = keyboard; }

  // The last request to the control-center application for the tools CD; a new one replaces it.
  std::shared_ptr<ToolsISORequest> isoRequest;

 private:
  std::weak_ptr<ToolsUpdater> updater_;
  std::weak_ptr<ToolsKeyboardDriver> keyboard_;
};

}  // namespace pivla
