#pragma once
// The two interfaces every device sees of the machine: a window of guest-physical addresses
// that guest loads and stores reach (MMIODevice), and host access to guest RAM for DMA
// (GuestMemory).
#include <cstdint>
#include <optional>
#include <string>

namespace davoz {

// read and write run on the trapping vCPU thread without any machine lock held; a device guards
// its own state. Neither can fail: unknown offsets read 0 and ignore writes.
class MMIODevice {
 public:
  virtual ~MMIODevice() = default;
  virtual uint64_t base() const = 0;
  virtual uint64_t size() const = 0;
  // size is 1, 2, 4 or 8; the result goes to the target register unchanged.
  virtual uint64_t read(uint64_t offset, int size) = 0;
  // value is already masked to size bytes.
  virtual void write(uint64_t offset, int size, uint64_t value) = 0;
  // The name of the device's type in diagnostics (exit statistics, suspend blockers): its class
  // name without namespaces; a bus window gives the name of the device it carries.
  virtual std::string typeName() const;
};

class GuestMemory {
 public:
  virtual ~GuestMemory() = default;
  // The host address of gpa when all of [gpa, gpa + length) is guest RAM, otherwise nothing.
  // Valid for the machine's lifetime; accesses are not synchronised with the guest.
  virtual std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) = 0;
};

}  // namespace davoz
