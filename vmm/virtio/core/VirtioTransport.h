#pragma once
// What a virtio device sees of the transport it sits on (PCI or mmio): the driver's status and
// features, and the two interrupts (which the device uses once they are handed to it at
// activation). A device written against this serves either transport. Every member expects the
// device's lock held.
#include <cstdint>
#include <string>

namespace davoz {

// The interrupts of a device, which its transport hands it at activation.
class VirtioInterrupt {
 public:
  // A queue's used-buffer interrupt, and the configuration-change interrupt.
  virtual void signalQueue(int queue) = 0;
  virtual void signalConfigChange() = 0;
  // The driver turned on message interrupts (MSI-X), which a ring's no-interrupt hint must not
  // hold back; a line-based transport never has them.
  virtual bool messageInterrupts() const { return false; }

 protected:
  ~VirtioInterrupt() = default;
};

class VirtioTransport : public VirtioInterrupt {
 public:
  // Device status bits (virtio 1.2, 2.1).
  static constexpr uint8_t ACKNOWLEDGE = 1, DRIVER = 2, DRIVER_OK = 4, FEATURES_OK = 8;

  virtual ~VirtioTransport() = default;

  virtual uint32_t status() const = 0;
  // The driver's 64 feature bits as written so far.
  virtual uint64_t driverFeatures() const = 0;
  virtual bool irqLevel() const = 0;
  // The device's configuration changed. A transport with a configuration generation moves it and
  // answers true, so that the driver rereads; one without answers false, and only the
  // configuration interrupt can tell the driver.
  virtual bool configurationChanged() { return false; }
  // The name the device's suspend record goes by in error texts on this transport, as the board
  // gave it; empty: the device's own.
  virtual std::string recordName() const { return {}; }
  // One line of the transport's own trace, when it keeps one.
  virtual void traceLine(const std::string& /*message*/) const {}

  // The driver is up: it set DRIVER_OK.
  bool driverOK() const { return (status() & DRIVER_OK) != 0; }
  // The driver's features once it set FEATURES_OK, otherwise 0.
  uint64_t negotiatedFeatures() const { return (status() & FEATURES_OK) ? driverFeatures() : 0; }
};

}  // namespace davoz
