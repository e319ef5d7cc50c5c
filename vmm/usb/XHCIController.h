#pragma once
// The guest's USB host controller: an xHCI 1.0 PCI function (1b36:000d) with one interrupter,
// eight device slots, one USB 2 root-hub port per HID device (ports 1 and 2 keyboard and tablet;
// 3 and 4 mouse and gamepad with game devices) and after them one empty USB 3 port, so that the
// guest's USB 3 root hub has a port too. Implementation files by hardware concept: XHCIController.cpp (register
// file, ports, interrupter and event ring), XHCICommands.cpp (command ring, slots, contexts),
// XHCITransfers.cpp (transfer rings, control transfers, report path), XHCIHostInput.cpp (host
// input interface), XHCISnapshot.cpp (suspend state).
//
// Threads: barRead/barWrite run on the trapping vCPU thread, the host input calls on the runner's
// input threads; all of them hold `lock_` for the whole operation, including the command,
// transfer and event work they trigger. The INTx line is set with `lock_` held (the PCI host's
// INTx handling must not call back), except the post-resume re-assertion. Helpers ending in
// Locked expect `lock_` held.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/usb/USBHIDDevice.h"
#include "vmm/usb/XHCIDefs.h"

namespace davoz {

class XHCIController : public PCIFunction, public Snapshotable {
 public:
  static constexpr int absMax = 0x7FFF;
  static constexpr int maxSlots = 8;
  static constexpr size_t maxQueuedEvents = 256;
  static constexpr int maxCommandTRBs = 4096;
  static constexpr int maxTDTRBs = 512;
  static constexpr int maxControlTDs = 64;
  static constexpr int usb3Ports = 1;

  // `trace` (HV_TRACE) logs register accesses and commands; `intx` is the controller's INTx
  // line (its PCI slot's), set to the new level whenever it changes.
  XHCIController(GuestMemory& memory, bool gameDevices, bool trace = false, IRQLine intx = {});

  // PCIFunction
  uint16_t vendorID() const override { return 0x1B36; }
  uint16_t deviceID() const override { return 0x000D; }
  uint32_t classCode() const override { return 0x0C0330; }
  uint32_t subsystem() const override { return 0x11001AF4; }
  uint8_t interruptPin() const override { return 1; }
  PCIBars barSizes() const override { return {0x10000, 0, 0, 0, 0, 0}; }
  uint64_t barRead(int bar, uint64_t offset, int size) override;
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override;

  // Told of every key press, button press and wheel turn from the host (the display's input-to-
  // frame latency counts from it). Set before the controller is shared.
  void setOnHostInput(std::function<void()> callback) { onHostInput_ = std::move(callback); }
  // Root-hub ports (MaxPorts): the USB 2 ports, numbered from 1, then the USB 3 ports.
  int numPorts() const { return static_cast<int>(ports_.size()); }
  int usb2Ports() const { return static_cast<int>(portDevs_.size()); }

  // Host input (Linux key codes, HID usages, tablet coordinates 0...absMax).
  void sendKey(uint16_t code, bool down);
  void sendHIDKey(uint8_t usage, bool down);
  static std::optional<uint8_t> hidUsage(uint16_t linuxKeyCode);
  void sendPointer(int x, int y, uint8_t buttons);
  void sendWheel(int delta);
  void sendRelative(int dx, int dy, uint8_t buttons, int wheel);
  void sendGamepad(const GamepadReport& report);
  bool relativeMouseReady();
  bool hasGamepad() const { return hasGamepad_; }
  uint8_t keyboardLEDs() const { return keyboard_.leds.load(std::memory_order_relaxed); }
  bool keyboardLEDsKnown() const { return keyboard_.ledsReported.load(std::memory_order_relaxed); }

  // Snapshotable
  std::string snapshotKind() const override { return "xhci"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  // The interrupt line as the controller drives it.
  bool irqLevel();

 private:
  struct Port {
    uint32_t sc = 0, pmsc = 0, li = 0, hlpmc = 0;
  };
  struct Segment {
    uint64_t base = 0;
    uint32_t size = 0;
  };
  struct Endpoint {
    uint64_t deq = 0;  // guest-controlled ring position
    bool cycle = false;
    uint32_t state = xhci::ep::running;
  };
  struct Slot {
    uint32_t state = xhci::slot::enabled;
    int port = 0;
    uint8_t address = 0;
    std::array<std::optional<Endpoint>, 32> eps{};
  };
  // One TRB of a gathered TD with its guest address.
  struct TDTRB {
    uint64_t addr = 0;
    xhci::TRB trb;
  };
  struct TD {
    std::vector<TDTRB> trbs;
    uint64_t next = 0;
    bool cycle = false;
  };

  // Register file (XHCIController.cpp).
  uint32_t readDwordLocked(uint64_t offset);
  void writeDwordLocked(uint64_t offset, uint32_t value);
  void resetLocked();
  void writeUSBCMDLocked(uint32_t value);
  void writePORTSCLocked(int index, uint32_t value);
  void writeUSB3PORTSCLocked(int index, uint32_t value);
  void portChangeLocked(int index);
  void writeCRCRLocked(uint32_t value);
  void loadSegmentsLocked();
  void evaluateIRQLocked();
  void queueEventLocked(uint64_t p, uint32_t status, uint32_t control);
  void flushEventsLocked();
  void traceLocked(const std::string& message) const;
  // Lower-case hexadecimal without prefix, as the trace lines print offsets and values.
  static std::string hex(uint64_t v);
  void ignoredWriteLocked(uint64_t offset, uint64_t value) const;

  // Command ring, slots and contexts (XHCICommands.cpp).
  void commandDoorbellLocked(uint32_t target);
  void executeCommandLocked(const xhci::TRB& trb, uint64_t addr);
  uint32_t addressDeviceLocked(int slotID, const xhci::TRB& trb);
  uint32_t configureEndpointLocked(int slotID, const xhci::TRB& trb);
  uint32_t evaluateContextLocked(int slotID, const xhci::TRB& trb);
  uint32_t stopEndpointLocked(int slotID, int dci);
  uint64_t outputContextLocked(int slotID);
  void writeBackEndpointLocked(int slotID, int dci);
  void writeBackSlotLocked(int slotID);
  USBHIDDevice* deviceForSlotLocked(int slotID);
  // The device on root-hub port `port` when it is connected and enabled.
  USBHIDDevice* enabledDeviceLocked(int port);
  void copyContextLocked(uint64_t from, uint64_t to);

  // Transfers (XHCITransfers.cpp).
  void slotDoorbellLocked(int slotID, uint32_t target);
  std::optional<TD> gatherTDLocked(const Endpoint& ep, bool control);
  void controlServiceLocked(int slotID);
  void executeControlTDLocked(int slotID, const std::vector<TDTRB>& trbs);
  void writeDataStageLocked(const std::vector<TDTRB>& trbs, std::span<const uint8_t> data,
                            int slotID, int epID);
  void interruptServiceLocked(int slotID, int dci);
  void pumpLocked(const USBHIDDevice& device);
  void transferEventLocked(int slotID, int epID, uint64_t p, uint32_t code, uint32_t length,
                           bool eventData);

  // Guest memory: reads of unbacked addresses give nothing, writes there are skipped.
  std::optional<xhci::TRB> readTRB(uint64_t gpa);
  uint32_t read32(uint64_t gpa);
  uint64_t read64(uint64_t gpa);
  void write32(uint64_t gpa, uint32_t v);
  void write64(uint64_t gpa, uint64_t v);

  void saveDevice(StateWriter& w, const USBHIDDevice& d) const;
  void restoreDevice(StateReader& r, USBHIDDevice& d);

  GuestMemory& mem_;
  const bool trace_;
  const bool hasGamepad_;
  const IRQLine intx_;
  mutable std::mutex lock_;
  std::function<void()> onHostInput_;

  USBHIDDevice keyboard_{USBHIDDevice::Kind::keyboard};
  USBHIDDevice tablet_{USBHIDDevice::Kind::tablet};
  USBHIDDevice mouse_{USBHIDDevice::Kind::mouse};
  USBHIDDevice pad_{USBHIDDevice::Kind::gamepad};

  uint32_t usbcmd_ = 0, usbsts_ = xhci::usbsts::hch, dnctrl_ = 0, config_ = 0;
  uint64_t dcbaap_ = 0;
  uint64_t crDeq_ = 0;  // guest-controlled ring position
  bool crCycle_ = false, crr_ = false;
  std::vector<Port> ports_;
  std::vector<USBHIDDevice*> portDevs_;
  uint32_t iman_ = 0, imod_ = 4000, erstsz_ = 0;
  uint64_t erstba_ = 0, erdp_ = 0;
  std::vector<Segment> erSegs_;
  int erSeg_ = 0, erIdx_ = 0;
  bool erPCS_ = true;
  std::deque<xhci::TRB> evQueue_;
  bool irqLevel_ = false;
  std::array<std::optional<Slot>, maxSlots + 1> slots_{};
};

}  // namespace davoz
