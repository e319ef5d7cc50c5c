#pragma once
// The host end of the agent channel on one port. It cuts the byte stream into messages,
// answers "hello" and "ping" itself, tracks the guest's protocol version and hands every
// message to its owner.
//
// Threads: the receive and open-change paths run on the port's callback queue (the framer is
// touched only there); send, isReady, guestVersion, receivedCount and resumeAfterSuspend may be
// called from any thread. stateLock guards only the version and the counter and is never held
// while a handler runs or the port is written.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Log.h"
#include "vmm/agent/AgentCodec.h"
#include "vmm/agent/AgentPort.h"

namespace davoz {

class AgentHostSession : public std::enable_shared_from_this<AgentHostSession> {
 public:
  // Installs the session's receive and open-change handlers on the port (holding the session
  // weakly), replacing whatever the port had.
  static std::shared_ptr<AgentHostSession> create(std::shared_ptr<AgentPort> port,
                                                  std::string hostAgent);

  const std::shared_ptr<AgentPort>& port() const { return port_; }

  // Set once, before the guest runs.
  std::function<void(const AgentMessage&)> onMessage;
  std::function<void(int64_t)> onHello;
  std::function<void(bool)> onOpenChange;
  std::shared_ptr<base::Logger> log;  // none: the session writes no lines

  bool send(const AgentMessage& message);
  bool isReady() const;
  std::optional<int64_t> guestVersion() const;
  uint64_t receivedCount() const;
  // After a resume from a suspend image: take the saved version as the guest's and greet it.
  bool resumeAfterSuspend(int64_t guestVersion);

  // The port's paths; public so a port double can drive them directly.
  void receive(std::span<const uint8_t> data);
  void openChanged(bool open);

 private:
  AgentHostSession(std::shared_ptr<AgentPort> port, std::string hostAgent);
  void sendHello();

  std::shared_ptr<AgentPort> port_;
  mutable std::mutex stateLock_;
  std::optional<int64_t> guestVersion_;
  uint64_t received_ = 0;
  AgentFramer framer_{AgentCodec::maxFrame};
  std::string hostAgent_;
};

}  // namespace davoz
