#pragma once
// A small xHCI host driver for tests, written from the xHCI 1.0 register and TRB layouts: resets
// and starts the controller, lays out the DCBAA, the command ring and a segmented event ring in
// guest RAM, consumes events by cycle bit and moves ERDP, resets ports, enables and addresses
// slots, configures the interrupt-IN endpoint and runs control and interrupt transfers.
// Buffers come from GuestRAM with random gaps, so a controller that assumes contiguity fails.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vmm/pci/PCIFunction.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/usb/USBHIDDevice.h"
#include "vmm/usb/XHCIDefs.h"

namespace davoz::testsupport {

// A producer ring (command or transfer ring) ending in a Link TRB with Toggle Cycle.
struct XHCIRing {
  uint64_t base = 0;
  int size = 0;  // TRBs including the Link TRB
  int index = 0;
  bool cycle = true;
  // The address the next push will use.
  uint64_t enqueue() const { return base + 16 * static_cast<uint64_t>(index); }
};

struct XHCIEvent {
  xhci::TRB trb;
  uint32_t type() const { return trb.type(); }
  uint32_t code() const { return trb.status >> 24; }
  uint32_t length() const { return trb.status & 0xFFFFFF; }
  int slot() const { return static_cast<int>(trb.control >> 24); }
  int endpoint() const { return static_cast<int>((trb.control >> 16) & 0x1F); }
  bool eventData() const { return (trb.control & xhci::trb::eventDataFlag) != 0; }
};

struct XHCIControlResult {
  uint32_t code = 0;  // of the last event: Success, or the error that ended the transfer
  std::vector<uint8_t> data;
  std::vector<XHCIEvent> events;
};

class XHCIDriver {
 public:
  using RegisterRead = std::function<uint64_t(uint64_t offset, int size)>;
  using RegisterWrite = std::function<void(uint64_t offset, int size, uint64_t value)>;

  struct Options {
    int maxSlotsEnabled = 8;
    int commandTRBs = 32;
    std::vector<int> eventSegments{64};
    bool interrupts = true;  // IMAN.IE and USBCMD.INTE
  };

  XHCIDriver(PCIFunction& function, GuestRAM& ram)
      : XHCIDriver([&function](uint64_t o, int s) { return function.barRead(0, o, s); },
                   [&function](uint64_t o, int s, uint64_t v) { function.barWrite(0, o, s, v); },
                   ram) {}
  XHCIDriver(RegisterRead read, RegisterWrite write, GuestRAM& ram)
      : read_(std::move(read)), write_(std::move(write)), ram_(&ram) {}

  uint32_t reg(uint64_t offset, int size = 4) { return static_cast<uint32_t>(read_(offset, size)); }
  void setReg(uint64_t offset, uint64_t value, int size = 4) { write_(offset, size, value); }
  uint64_t portsc(int port) { return xhci::reg::PORTSC0 + xhci::reg::portStride * uint64_t(port - 1); }

  // HCRST, then DCBAA, CONFIG, command ring, event ring, interrupter; R/S when `run`.
  void start(const Options& options, bool run = true);
  void start() { start(Options{}); }
  void setRunning(bool run);
  // A fresh segment table over the given segment sizes; the consumer starts at its first TRB.
  void setUpEventRing(const std::vector<int>& segmentTRBs);

  // The next event if its cycle bit says it is new; consumes it and moves ERDP (clearing EHB)
  // unless told not to.
  std::optional<XHCIEvent> pollEvent(bool updateERDP = true);
  std::vector<XHCIEvent> drainEvents();
  // Writes ERDP at the current dequeue position, with EHB written as given.
  void writeERDP(bool clearEHB = true);
  // Events of a kind taken while waiting for something else, oldest first.
  std::vector<XHCIEvent> takeStashed();

  // Puts a command on the ring (cycle set by the ring) and returns its address.
  uint64_t queueCommand(xhci::TRB trb);
  void ringCommandDoorbell(uint32_t value = 0) { setReg(xhci::reg::DOORBELL0, value); }
  // Queues, rings and returns the completion (failing the test when none comes).
  XHCIEvent command(xhci::TRB trb);

  // PORTSC.PR; returns PORTSC afterwards. Port status events are stashed.
  uint32_t resetPort(int port);
  // Enable Slot: the slot ID, or 0 with the completion code in `code`.
  int enableSlot(uint32_t* code = nullptr);
  // Address Device with a fresh output context, input context and EP0 ring; the code.
  uint32_t addressDevice(int slot, int port, bool bsr = false);
  // Configure Endpoint adding the interrupt-IN endpoint (DCI 3) with a fresh ring; the code.
  uint32_t configureInterruptIn(int slot, uint16_t maxPacket = 8, uint8_t interval = 10);
  // Configure Endpoint with the given drop and add flags and endpoint contexts zeroed.
  uint32_t configureEndpoints(int slot, uint32_t drop, uint32_t add);

  // One control transfer: Setup (IDT), an IN or OUT Data Stage when wLength > 0, Status (IOC).
  XHCIControlResult control(int slot, const USBSetup& setup, std::span<const uint8_t> out = {});
  std::vector<uint8_t> getDescriptor(int slot, uint8_t type, uint8_t index, uint16_t length,
                                     uint8_t recipient = 0, uint32_t* code = nullptr);
  uint32_t setConfiguration(int slot, uint16_t value);

  // Reset port, enable slot, address (twice with BSR first when asked), SET_CONFIGURATION(1)
  // and the interrupt-IN endpoint. Returns the slot ID.
  int attach(int port, bool bsr = false);

  // An interrupt-IN TD of one Normal TRB (IOC | ISP) into a fresh buffer; rings DCI 3 unless
  // told not to. Returns the buffer address.
  uint64_t queueInterruptIn(int slot, uint32_t length = 16, bool ring = true);
  // The bytes of the next interrupt-IN transfer event of the slot for a TD queued with
  // queueInterruptIn, or nothing when no event is waiting.
  std::optional<std::vector<uint8_t>> nextReport(int slot);

  // Raw ring access for hand-made TDs.
  uint64_t push(XHCIRing& ring, xhci::TRB trb);
  XHCIRing& transferRing(int slot, int dci) { return slots_[slot].rings[dci]; }
  void ringDoorbell(int slot, uint32_t target) {
    setReg(xhci::reg::DOORBELL0 + 4 * static_cast<uint64_t>(slot), target);
  }
  uint64_t outputContext(int slot) { return slots_[slot].output; }
  uint64_t dcbaa() const { return dcbaa_; }
  XHCIRing& commandRing() { return commandRing_; }
  GuestRAM& ram() { return *ram_; }

  struct Segment {
    uint64_t base = 0;
    int size = 0;
  };
  const std::vector<Segment>& eventSegments() const { return segments_; }
  uint64_t eventDequeue() const {
    return segments_[static_cast<size_t>(evSeg_)].base + 16 * static_cast<uint64_t>(evIdx_);
  }

 private:
  struct SlotState {
    uint64_t output = 0;
    std::map<int, XHCIRing> rings;
    std::map<uint64_t, uint32_t> pendingIn;  // interrupt TD TRB address -> length
    std::map<uint64_t, uint64_t> buffers;    // interrupt TD TRB address -> buffer
  };
  XHCIRing newRing(int trbs);
  std::optional<XHCIEvent> waitFor(const std::function<bool(const XHCIEvent&)>& match);

  RegisterRead read_;
  RegisterWrite write_;
  GuestRAM* ram_;
  uint64_t dcbaa_ = 0;
  XHCIRing commandRing_;
  std::vector<Segment> segments_;
  int evSeg_ = 0, evIdx_ = 0;
  bool evCycle_ = true;
  std::vector<XHCIEvent> stash_;
  std::map<int, SlotState> slots_;
};

}  // namespace davoz::testsupport
