#pragma once
// What the control pipe, suspend and the resume check ask of the guest agent bridge. The run's
// session holds one once the boot thread has started the bridge; none means the run has no
// agent port, and the callers then answer "no agent".
//
// Any thread: the bridge takes its own locks.
#include <cstdint>
#include <optional>
#include <string>

namespace pivla {

class AgentControl {
 public:
  virtual ~AgentControl() = default;
  // The agent connection is ready.
  virtual bool ready() const = 0;
  // The guest's protocol version, when known.
  virtual std::optional<int> guestVersion() const = 0;
  // Sends the agent message "launch" with an empty target and this file; whether it was sent.
  virtual bool launch(const std::string& file) = 0;
  // Asks the guest for a display mode; whether the request was sent.
  virtual bool requestDisplay(int width, int height, std::optional<int> dpi) = 0;
  // Messages received so far on the agent session.
  virtual uint64_t receivedCount() const = 0;
  // Sends a ping with this sequence number.
  virtual void ping(int64_t sequence) = 0;
  // After a resume: re-attaches the session for this protocol version; whether the port was open.
  virtual bool resumeAfterSuspend(int guestVersion) = 0;
  // Synchronises the guest clock through the agent.
  virtual void syncClock() = 0;
};

}  // namespace pivla
