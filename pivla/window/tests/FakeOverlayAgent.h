#pragma once
// The guest agent as a test sets it, counting the time syncs asked for.
#include "pivla/window/OverlayAgent.h"

namespace pivla::windowtest {

class FakeOverlayAgent : public OverlayAgent {
 public:
  bool ready() const override { return readyNow; }
  void scheduleTimeSync() override { ++timeSyncs; }

  bool readyNow = false;
  int timeSyncs = 0;
};

}  // namespace pivla::windowtest
