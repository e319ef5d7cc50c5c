#pragma once
// The seamless controller's Dock list as the test sets it: the windows and grouping it gives,
// no icons, and the windows it was asked to focus or open anew.
#include <vector>

#include "pivla/integration/SeamlessDock.h"

namespace pivla {

class FakeSeamlessDock : public integration::SeamlessDock {
 public:
  std::vector<davoz::GuestWindowInfo> dockWindows() const override { return windows; }
  bool groupDockWindows() const override { return grouped; }
  std::shared_ptr<ui::NSImage> windowIcon(int64_t) const override { return nullptr; }
  void focusWindow(int64_t id) override { focused.push_back(id); }
  void openNewWindow(int64_t id) override { opened.push_back(id); }

  std::vector<davoz::GuestWindowInfo> windows;
  bool grouped = false;
  std::vector<int64_t> focused, opened;
};

}  // namespace pivla
