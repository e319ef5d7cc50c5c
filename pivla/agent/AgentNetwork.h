#pragma once
// What the agent bridge asks of the run's network. Held by the run's session once the network is
// set up; none means nothing is forwarded.
//
// The bridge's delivery thread.
namespace pivla {

class AgentNetwork {
 public:
  virtual ~AgentNetwork() = default;
  // The kept user-mode NAT forwards TCP to guest port 3389.
  virtual bool remoteDesktopForwarded() const = 0;
};

}  // namespace pivla
