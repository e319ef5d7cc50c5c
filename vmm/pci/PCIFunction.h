#pragma once
// A device on the PCI bus and the configuration header the host bridge keeps for it.
//
// A function supplies identity, BAR sizes, BAR access handlers and capabilities; it never sees
// raw configuration traffic. PCIConfig emulates the type-0 header around it. Every PCIConfig
// field is guarded by the host bridge's lock (PCIHost), so the hooks called from here
// (the INTx output, decodeChanged, configSpaceAccessed, capability reads and writes) run with that
// lock held and must not call back into the host.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vmm/machine/IRQLine.h"

namespace davoz {

using PCIBars = std::array<uint32_t, 6>;

class PCICapability {
 public:
  virtual ~PCICapability() = default;
  virtual uint8_t capID() const = 0;
  // Bytes taken in configuration space: at least 4, a multiple of 4.
  virtual int length() const = 0;
  // Dword at a byte offset from the capability start; at offset 0 only bits 16-31 are used.
  virtual uint32_t configRead32(int offset) = 0;
  virtual void configWrite32(int offset, uint32_t value) = 0;
};

class PCIFunction {
 public:
  virtual ~PCIFunction() = default;
  virtual uint16_t vendorID() const = 0;
  virtual uint16_t deviceID() const = 0;
  // Base class in bits 16-23, subclass 8-15, programming interface 0-7.
  virtual uint32_t classCode() const = 0;
  // Dword 0x2C as is: subsystem vendor in bits 0-15, subsystem ID in bits 16-31.
  virtual uint32_t subsystem() const = 0;
  // 0 none, 1 INTA ... 4 INTD.
  virtual uint8_t interruptPin() const = 0;
  virtual uint8_t revisionID() const { return 0; }
  // 0 = not implemented, otherwise a power of two.
  virtual PCIBars barSizes() const = 0;
  // Indices of 64-bit prefetchable BARs (low half; the next index holds the high half).
  virtual std::set<int> prefetchable64BitBARs() const { return {}; }
  // Called by the memory windows on the trapping vCPU thread, never under the host lock.
  virtual uint64_t barRead(int bar, uint64_t offset, int size) = 0;
  virtual void barWrite(int bar, uint64_t offset, int size, uint64_t value) = 0;
  virtual std::vector<std::shared_ptr<PCICapability>> capabilities() const { return {}; }
  virtual bool capabilityChainDescending() const { return false; }
  virtual void configSpaceAccessed(int /*reg*/, int /*size*/, uint64_t /*value*/, bool /*write*/) {}
  virtual void decodeChanged(const PCIBars& /*bars*/, bool /*memoryEnabled*/) {}
  virtual bool memoryDecodeAlwaysOn() const { return false; }
  // The function's name in diagnostics (exit statistics, suspend blockers): its class name
  // without namespaces unless the function keeps an older one.
  virtual std::string typeName() const;
};

// The header state of one function. Not thread-safe by itself: the host bridge's lock guards it.
class PCIConfig {
 public:
  struct PlacedCapability {
    int offset;
    std::shared_ptr<PCICapability> capability;
  };

  // Places the capabilities from 0x40 and checks the 64-bit BAR pairing; a broken definition
  // stops the process.
  explicit PCIConfig(std::shared_ptr<PCIFunction> function);

  // One aligned header dword at 0x00-0xFC.
  uint32_t read(int offset) const;
  void write(int offset, uint32_t value);

  // The list index and capability whose bytes contain the offset.
  std::optional<std::pair<int, PCICapability*>> capability(int offset) const;

  // Drives intxOut from intxRaw, INTx disable and an enabled MSI-X capability; sets `intxLine`
  // on a change.
  void evaluateINTx();

  bool memoryEnabled() const { return (command & 0x0002) != 0; }

  std::shared_ptr<PCIFunction> fn;
  uint16_t command = 0;
  PCIBars bars{};
  uint8_t intLine = 0xFF;
  bool intxRaw = false;
  bool intxOut = false;
  IRQLine intxLine;  // the slot's INTA on the host's shared SPIs
  std::vector<PlacedCapability> caps;
  std::set<int> bar64;

 private:
  uint32_t readCapability(int offset) const;
  void writeBAR(int index, uint32_t value);
};

// Stops the process: a device definition broke a rule no guest input can reach.
[[noreturn]] void pciProgrammingError(const char* what);

}  // namespace davoz

