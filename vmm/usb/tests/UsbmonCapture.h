#pragma once
// Writes USB traffic as a Linux usbmon capture (pcap, link type 220 USB_LINUX_MMAPPED: a 64-byte
// usbmon header per packet), so that outside decoders can check what the devices answered.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vmm/usb/USBHIDDevice.h"

namespace davoz {

class UsbmonCapture {
 public:
  // A control transfer: submission with the setup packet (and OUT data), completion with the IN
  // data; status 0, or -EPIPE (-32) for a stall.
  void control(uint8_t device, const USBSetup& setup, std::span<const uint8_t> out,
               std::span<const uint8_t> in, int32_t status = 0);
  // An interrupt-IN transfer on endpoint 1 of `length` bytes that completed with `data`.
  void interruptIn(uint8_t device, uint32_t length, std::span<const uint8_t> data, int interval);

  std::vector<uint8_t> pcap() const;
  bool writeTo(const std::string& path) const;

 private:
  struct Packet {
    std::vector<uint8_t> bytes;
    uint64_t micros;
  };
  void add(uint64_t id, char type, uint8_t xferType, uint8_t ep, uint8_t device, const uint8_t* setup,
           uint32_t length, std::span<const uint8_t> data, int32_t status, int32_t interval,
           char noDataFlag);
  std::vector<Packet> packets_;
  uint64_t nextID_ = 0x1000;
  uint64_t clock_ = 1'700'000'000'000'000;
};

}  // namespace davoz
