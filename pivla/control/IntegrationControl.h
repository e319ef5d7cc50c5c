#pragma once
// The control pipe's "notif" and "tray" commands, carried out by the guest integrations. Held by
// the run's session once the integrations are wired; none means they are absent.
//
// Main queue.
#include <string>
#include <vector>

namespace pivla {

class IntegrationControl {
 public:
  virtual ~IntegrationControl() = default;
  // The whole token list, "notif" or "tray" first.
  virtual void command(const std::vector<std::string>& tokens) = 0;
};

}  // namespace pivla
