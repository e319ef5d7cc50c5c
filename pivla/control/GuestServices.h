#pragma once
// Guest execution, screenshots and the pre-update snapshot request, as the control pipe drives
// them. They answer "no agent" or "no frame" themselves, so a run holds them whether or not the
// guest has an agent.
//
// Listener thread for the screenshot and exec requests (they move to their own queues); main
// queue for the snapshot request.
#include <string>

namespace pivla {

class GuestServices {
 public:
  virtual ~GuestServices() = default;
  virtual void screenshot(const std::string& path) = 0;
  virtual void exec(const std::string& requestPath) = 0;
  // A manual pre-update snapshot request (the update guard counts the sequence).
  virtual void requestUpdateSnapshot() = 0;
};

}  // namespace pivla
