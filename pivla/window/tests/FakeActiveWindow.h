#pragma once
// The guest's active window in seamless mode: records the commands it was given.
#include <string>
#include <vector>

#include "pivla/window/SeamlessActiveWindow.h"

namespace pivla::windowtest {

class FakeActiveWindow : public SeamlessActiveWindow {
 public:
  void command(const std::string& c) override { commands.push_back(c); }
  std::vector<std::string> commands;
};

}  // namespace pivla::windowtest
