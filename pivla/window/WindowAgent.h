#pragma once
// The guest agent as the window reaches it: its version while its connection is ready, display
// mode requests, commands for the guest to run and the guest's IP address as the agent reported
// it. The runner's agent bridge plays it.
//
// Main thread.
#include <optional>
#include <string>

namespace davoz {
struct GuestExecRequest;
}

namespace pivla {

class WindowAgent {
 public:
  virtual ~WindowAgent() = default;
  virtual std::optional<int> version() const = 0;
  // Asks for a display mode; whether the request was sent.
  virtual bool requestDisplay(int width, int height, std::optional<int> dpi) = 0;
  // False when the agent is not ready or the send failed.
  virtual bool sendGuestExec(const davoz::GuestExecRequest& request) = 0;
  virtual std::optional<std::string> guestIP() const = 0;
};

}  // namespace pivla
