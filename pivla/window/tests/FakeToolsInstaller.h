#pragma once
// The guest tools' installation as a test sees it: counts the starts and, given a log, writes
// "tools" there too.
#include <string>
#include <vector>

#include "pivla/window/GuestToolsInstaller.h"

namespace pivla::windowtest {

class FakeToolsInstaller : public GuestToolsInstaller {
 public:
  void startInstall() override {
    ++installs;
    if (log) log->push_back("tools");
  }
  int installs = 0;
  std::vector<std::string>* log = nullptr;
};

}  // namespace pivla::windowtest
