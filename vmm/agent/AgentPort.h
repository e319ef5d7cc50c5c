#pragma once
// The byte-stream port the agent session runs on: a named port of the virtio console device.
// Handlers are called on the device's serial callback queue.
#include <cstdint>
#include <functional>
#include <span>

namespace davoz {

class AgentPort {
 public:
  virtual ~AgentPort() = default;
  // Queues bytes for the guest. False when the device is gone, the guest has not opened the
  // port, its driver is not ready, or the port's output backlog would exceed its limit.
  virtual bool send(std::span<const uint8_t> bytes) = 0;
  // True while the device exists and the guest has the port open.
  virtual bool isOpen() const = 0;
  // Replaces the handler for bytes received from the guest.
  virtual void setReceiveHandler(std::function<void(std::span<const uint8_t>)> handler) = 0;
  // Replaces the handler for the guest opening (true) or closing (false) the port.
  virtual void setOpenChangeHandler(std::function<void(bool)> handler) = 0;
};

}  // namespace davoz
