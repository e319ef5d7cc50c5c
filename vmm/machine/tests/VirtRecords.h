#pragma once
// The records of the virt board a device-tree test describes, as the boards make them.
#include <optional>
#include <vector>

#include "vmm/machine/DeviceRecord.h"
#include "vmm/machine/VirtMap.h"

namespace davoz::fdttest {

// The GIC, the console, the given virtio-mmio transports and, for the firmware, the flash banks,
// the RTC and fw_cfg; the PCIe host with its I/O and 32-bit windows with `pci`, and `pci64` as
// its 64-bit window.
inline DeviceRecords virtRecords(const std::vector<MMIOTransport>& virtio, bool uefi, bool pci,
                                 std::optional<MemoryWindow> pci64 = std::nullopt) {
  using K = DeviceRecord::Kind;
  namespace M = VirtMap;
  DeviceRecords r{{K::gicDistributor, M::gicDist, M::gicDistSize, std::nullopt},
                  {K::gicRedistributor, M::gicRedist, M::gicRedistSpan, std::nullopt},
                  {K::console, M::uart, M::pageSize, M::SPI::uart}};
  for (const auto& v : virtio) r.push_back({K::virtioMMIO, v.base, M::virtioStride, v.spi});
  if (uefi) {
    r.push_back({K::flash, M::codeFlash, M::flashSize, std::nullopt});
    r.push_back({K::flash, M::varsFlash, M::flashSize, std::nullopt});
    r.push_back({K::rtc, M::rtc, M::pageSize, std::nullopt});
    r.push_back({K::fwCfg, M::fwCfg, M::fwCfgSize, std::nullopt});
  }
  if (pci) {
    r.push_back({K::pciHost, M::pciECAM, M::pciECAMSize, M::SPI::pciINTxFirst});
    r.push_back({K::pciIO, M::pciPIO, M::pciPIOSize, std::nullopt});
    r.push_back({K::pciMemory32, M::pciMMIO, M::pciMMIOSize, std::nullopt});
    if (pci64) r.push_back({K::pciMemory64, pci64->base, pci64->size, std::nullopt});
  }
  return r;
}

}  // namespace davoz::fdttest
