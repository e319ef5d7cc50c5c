#pragma once
// Small value types shared by the firmware table builders (ACPI and device tree): the machine
// describes itself through them as plain numbers, so the builders are pure functions.
#include <cstdint>

namespace davoz {

// A device window with its SPI (interrupt ID = spi + 32): a virtio-mmio transport or the
// power-button event device.
struct MMIOTransport {
  uint64_t base = 0;
  uint32_t spi = 0;
  bool operator==(const MMIOTransport&) const = default;
};

// A guest-physical address range, such as the 64-bit PCI memory window.
struct MemoryWindow {
  uint64_t base = 0;
  uint64_t size = 0;
  bool operator==(const MemoryWindow&) const = default;
};

}  // namespace davoz
