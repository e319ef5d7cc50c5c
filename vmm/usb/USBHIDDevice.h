#pragma once
// One USB HID function behind the xHCI root hub: keyboard, absolute tablet, relative mouse or
// gamepad. It answers the control requests the controller hands it, keeps the input state the
// host feeds it and queues the reports the guest has not fetched yet.
//
// Not thread-safe: the controller's lock guards every member, except `leds` and `ledsReported`,
// which the host reads without that lock (single bytes, written only by the guest's SET_REPORT).
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "vmm/usb/HIDReports.h"

namespace davoz {

// The 8-byte setup packet of a control transfer.
struct USBSetup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  static USBSetup decode(uint64_t packet);
  uint64_t encode() const;
  bool deviceToHost() const { return (bmRequestType & 0x80) != 0; }
  int type() const { return (bmRequestType >> 5) & 3; }       // 0 standard, 1 class, 2 vendor
  int recipient() const { return bmRequestType & 0x1F; }      // 0 device, 1 interface, 2 endpoint
};

class USBHIDDevice {
 public:
  enum class Kind { keyboard, tablet, mouse, gamepad };
  static constexpr size_t maxPending = 64;

  explicit USBHIDDevice(Kind kind) : kind(kind) {}

  // Descriptors of this kind.
  std::vector<uint8_t> deviceDescriptor() const;
  std::vector<uint8_t> configurationDescriptor() const;
  std::vector<uint8_t> hidDescriptor() const;
  std::span<const uint8_t> reportDescriptor() const;
  // Nothing for an index other than 0...3.
  std::optional<std::vector<uint8_t>> stringDescriptor(uint8_t index) const;

  // The answer to a control request (cut to wLength), or nothing for a stall.
  std::optional<std::vector<uint8_t>> controlRequest(const USBSetup& setup,
                                                     std::span<const uint8_t> outData);

  // Controller and port reset: address, configuration, idle rate, protocol, remote wake-up and
  // the queue; the input state stays.
  void busReset();

  // The report of the current state (GET_REPORT and every state change).
  std::vector<uint8_t> currentReport() const;
  // Appends while configured; with the queue full the newest entry is replaced.
  void queueReport(std::vector<uint8_t> report);
  std::optional<std::vector<uint8_t>> popReport();
  bool hasReports() const { return !pending.empty(); }

  // Input updates; each queues the current report when the state changed.
  void key(uint8_t usage, bool down);
  void pointer(int x, int y, uint8_t buttons);
  void wheel(int delta);
  void gamepad(const GamepadReport& report);

  const Kind kind;
  uint8_t address = 0;
  uint8_t configuration = 0;
  uint8_t idleRate = 0;
  uint8_t protocolMode = 1;
  std::atomic<uint8_t> leds{0};
  std::atomic<bool> ledsReported{false};
  bool remoteWakeup = false;
  uint8_t modifiers = 0;
  std::vector<uint8_t> keys;
  uint8_t buttons = 0;
  uint16_t x = 0, y = 0;
  GamepadReport pad;
  std::deque<std::vector<uint8_t>> pending;

 private:
  std::optional<std::vector<uint8_t>> standardRequest(const USBSetup& setup);
  std::optional<std::vector<uint8_t>> classRequest(const USBSetup& setup,
                                                   std::span<const uint8_t> outData);
};

}  // namespace davoz
