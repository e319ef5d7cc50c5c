#pragma once
// Where a device's message-signalled interrupts go: the machine's InterruptLines hands it out
// and an MSI or MSI-X capability takes it when it is made. Held weakly as IRQLine holds its
// receiver: a message sent after the receiver is gone goes nowhere, and the receiver stays alive
// while one is delivered. A default target is unconnected. Sending allocates nothing.
#include <cstdint>
#include <memory>

namespace davoz {

class MSITarget {
 public:
  class Receiver {
   public:
    virtual ~Receiver() = default;
    virtual void sendMSI(uint64_t address, uint32_t data) = 0;
  };

  MSITarget() = default;
  explicit MSITarget(std::weak_ptr<Receiver> receiver) : receiver_(std::move(receiver)), connected_(true) {}

  void send(uint64_t address, uint32_t data) const {
    if (auto receiver = receiver_.lock()) receiver->sendMSI(address, data);
  }
  // Whether the target was handed out by a receiver (it may be gone since).
  bool connected() const { return connected_; }

 private:
  std::weak_ptr<Receiver> receiver_;
  bool connected_ = false;
};

}  // namespace davoz
