#pragma once
// A small PCI "firmware" for tests: enumerates bus 0 through ECAM, sizes BARs by writing all
// ones, assigns 32-bit BARs from the 32-bit window and 64-bit BARs from the 64-bit window,
// enables memory decoding and bus mastering, walks capability lists and programs MSI-X.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vmm/pci/PCIHost.h"
#include "vmm/testsupport/MMIOBus.h"

namespace davoz::testsupport {

struct PCIBAR {
  uint64_t address = 0;
  uint64_t size = 0;
  bool is64 = false;
};

struct PCIDeviceInfo {
  int slot = 0;
  uint16_t vendorID = 0;
  uint16_t deviceID = 0;
  uint32_t classCode = 0;
  uint8_t interruptPin = 0;
  std::array<PCIBAR, 6> bars{};
};

class PCIDriver {
 public:
  explicit PCIDriver(MMIOBus& bus, uint64_t ecamBase = PCIHost::ecamBase,
                     PCIHost::Window window32 = {PCIHost::mmioBase, PCIHost::mmioSize},
                     PCIHost::Window window64 = {PCIHost::mmio64Base, PCIHost::mmio64Base})
      : bus_(&bus), ecam_(ecamBase), next32_(window32.base), end32_(window32.base + window32.size),
        next64_(window64.base), end64_(window64.base + window64.size) {}

  uint64_t configAddress(int slot, int reg) const {
    return ecam_ + (static_cast<uint64_t>(slot) << 15) + static_cast<uint64_t>(reg);
  }
  uint32_t cfgRead(int slot, int reg, int size = 4);
  void cfgWrite(int slot, int reg, uint32_t value, int size = 4);

  // Every present function of bus 0 (slot 0 included), BARs assigned and decoding on.
  std::vector<PCIDeviceInfo> enumerate();
  // Sizes and assigns the BARs of one slot, then sets memory space and bus master.
  PCIDeviceInfo setUp(int slot);

  // (capability ID, offset) in list order.
  std::vector<std::pair<uint8_t, int>> capabilities(int slot);
  std::optional<int> findCapability(int slot, uint8_t id);

  uint64_t barRead(const PCIDeviceInfo& dev, int bar, uint64_t offset, int size);
  void barWrite(const PCIDeviceInfo& dev, int bar, uint64_t offset, int size, uint64_t value);

  // MSI-X: program a table entry and switch the capability's enable and function mask.
  void msixProgram(const PCIDeviceInfo& dev, int vector, uint64_t address, uint32_t data,
                   bool masked);
  void msixMaskVector(const PCIDeviceInfo& dev, int vector, bool masked);
  void msixControl(const PCIDeviceInfo& dev, bool enable, bool functionMask);
  bool msixPending(const PCIDeviceInfo& dev, int vector);

  MMIOBus& bus() { return *bus_; }

 private:
  struct MSIXLayout {
    int tableBAR;
    uint64_t tableOffset;
    int pbaBAR;
    uint64_t pbaOffset;
  };
  MSIXLayout msixLayout(const PCIDeviceInfo& dev);
  uint64_t take(uint64_t& next, uint64_t end, uint64_t size);

  MMIOBus* bus_;
  uint64_t ecam_;
  uint64_t next32_, end32_, next64_, end64_;
};

}  // namespace davoz::testsupport
