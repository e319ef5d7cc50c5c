#pragma once
// The guest tools' install as a test sees it: counts the installs asked for and, given a log,
// writes "tools" there too.
#include <string>
#include <vector>

#include "pivla/seamless/start/ToolsInstallStarter.h"

namespace pivla::seamless {

class FakeToolsInstallStarter : public ToolsInstallStarter {
 public:
  void startToolsInstall() override {
    ++installs;
    if (log) log->push_back("tools");
  }
  int installs = 0;
  std::vector<std::string>* log = nullptr;
};

}  // namespace pivla::seamless
