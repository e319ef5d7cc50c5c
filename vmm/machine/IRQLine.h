#pragma once
// A device's level-triggered interrupt output. What receives it hands it out: the machine's
// InterruptLines for an SPI, the PCI host for a slot's INTx. The line holds its receiver weakly:
// once the receiver is gone a level goes nowhere, and while a call runs the receiver stays
// alive. A default line is unconnected and does nothing. Copying is cheap and setting a level
// allocates nothing, so devices call it on every interrupt, usually under their own lock.
#include <cstdint>
#include <memory>

namespace davoz {

class IRQLine {
 public:
  class Receiver {
   public:
    virtual ~Receiver() = default;
    // `line` is the receiver's own number for the line (an SPI, a PCI slot).
    virtual void setLine(uint32_t line, bool level) = 0;
  };

  IRQLine() = default;
  IRQLine(std::weak_ptr<Receiver> receiver, uint32_t line)
      : receiver_(std::move(receiver)), line_(line), connected_(true) {}

  void set(bool level) const {
    if (auto receiver = receiver_.lock()) receiver->setLine(line_, level);
  }
  // Whether the line was handed out by a receiver (it may be gone since).
  bool connected() const { return connected_; }
  uint32_t number() const { return line_; }

 private:
  std::weak_ptr<Receiver> receiver_;
  uint32_t line_ = 0;
  bool connected_ = false;
};

}  // namespace davoz
