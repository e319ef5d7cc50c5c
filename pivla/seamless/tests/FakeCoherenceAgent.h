#pragma once
// The guest agent as the seamless tests script it: readiness and version as set, and every
// message and display request the host sends recorded.
#include <optional>
#include <vector>

#include "pivla/seamless/CoherenceAgent.h"

namespace pivla {

class FakeCoherenceAgent : public CoherenceAgent {
 public:
  struct DisplayRequest {
    int64_t width, height;
    std::optional<int64_t> dpi;
    bool operator==(const DisplayRequest&) const = default;
  };

  bool ready() const override { return isReady; }
  std::optional<int64_t> guestVersion() const override { return version; }
  bool send(const davoz::AgentMessage& message) override {
    sent.push_back(message);
    return writes;
  }
  bool requestDisplay(int64_t width, int64_t height, std::optional<int64_t> dpi) override {
    displayRequests.push_back({width, height, dpi});
    return displayRequestSent;
  }

  bool isReady = true;
  std::optional<int64_t> version = 5;
  std::vector<davoz::AgentMessage> sent;
  // Whether a message reaches the guest's port (false: the port is gone).
  bool writes = true;
  std::vector<DisplayRequest> displayRequests;
  bool displayRequestSent = true;
};

}  // namespace pivla
