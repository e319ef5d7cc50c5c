#pragma once
// The runner and desktop around seamless mode as a test sets them: not paused, no wish for less
// motion, unknown free memory and no notifications mirrored, until the test says otherwise.
#include "pivla/seamless/CoherenceHost.h"

namespace pivla {

class FakeCoherenceHost : public CoherenceHost {
 public:
  bool paused() const override { return isPaused; }
  bool reduceMotion() const override { return lessMotion; }
  std::optional<int64_t> availableMemoryMiB() const override { return availableMB; }
  bool notificationsToMac() const override { return mirrorsNotifications; }

  bool isPaused = false;
  bool lessMotion = false;
  std::optional<int64_t> availableMB;
  bool mirrorsNotifications = false;
};

}  // namespace pivla
