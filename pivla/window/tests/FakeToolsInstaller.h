#pragma once
// The guest tools' installation: counts the starts.
#include "pivla/window/GuestToolsInstaller.h"

namespace pivla::windowtest {

class FakeToolsInstaller : public GuestToolsInstaller {
 public:
  void startInstall() override { ++installs; }
  int installs = 0;
};

}  // namespace pivla::windowtest
