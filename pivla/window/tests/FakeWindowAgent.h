#pragma once
// The guest agent as the test sets it: its version, the display requests and guest commands it
// was handed, and the guest's address.
#include <optional>
#include <string>
#include <vector>

#include "pivla/window/WindowAgent.h"
#include "vmm/agent/GuestExecMessages.h"

namespace pivla::windowtest {

class FakeWindowAgent : public WindowAgent {
 public:
  struct DisplayRequest {
    int width, height;
    std::optional<int> dpi;
  };
  std::optional<int> version() const override { return agentVersion; }
  bool requestDisplay(int width, int height, std::optional<int> dpi) override {
    displayRequests.push_back({width, height, dpi});
    return displaySent;
  }
  bool sendGuestExec(const davoz::GuestExecRequest& request) override {
    if (!ready) return false;
    execs.push_back(request);
    return true;
  }
  std::optional<std::string> guestIP() const override { return ip; }

  std::optional<int> agentVersion;
  std::vector<DisplayRequest> displayRequests;
  // What requestDisplay answers (the request went out).
  bool displaySent = true;
  // Commands are sent only while ready.
  bool ready = true;
  std::vector<davoz::GuestExecRequest> execs;
  std::optional<std::string> ip;
};

}  // namespace pivla::windowtest
