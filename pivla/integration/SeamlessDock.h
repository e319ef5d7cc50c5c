#pragma once
// The seamless controller's Dock window list as the applications and Dock menus show it:
// application windows with a title while seamless mode runs, its grouping option, its icon of a
// guest window, and its two window actions. The runner's seamless wiring plays it.
//
// Main thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ui/Layer.h"
#include "vmm/agent/GuestWindowModel.h"

namespace pivla::integration {

class SeamlessDock {
 public:
  virtual ~SeamlessDock() = default;
  virtual std::vector<davoz::GuestWindowInfo> dockWindows() const = 0;
  virtual bool groupDockWindows() const = 0;
  // None when the controller has no icon of that window.
  virtual std::shared_ptr<ui::NSImage> windowIcon(int64_t id) const = 0;
  virtual void focusWindow(int64_t id) = 0;
  virtual void openNewWindow(int64_t id) = 0;
};

}  // namespace pivla::integration
