#pragma once
// The guest tools' install as a test sees it: counts the installs asked for.
#include "pivla/seamless/start/ToolsInstallStarter.h"

namespace pivla::seamless {

class FakeToolsInstallStarter : public ToolsInstallStarter {
 public:
  void startToolsInstall() override { ++installs; }
  int installs = 0;
};

}  // namespace pivla::seamless
