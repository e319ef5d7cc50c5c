#pragma once
// The records of the virt board a device-tree test describes, as the boards make them.
#include <vector>

#include "vmm/machine/DeviceRecord.h"
#include "vmm/machine/VirtMap.h"

namespace davoz::fdttest {

// The console, the given virtio-mmio transports and, for the firmware, the flash banks, the RTC
// and fw_cfg; the PCIe host with `pci`.
inline DeviceRecords virtRecords(const std::vector<MMIOTransport>& virtio, bool uefi, bool pci) {
  using K = DeviceRecord::Kind;
  namespace M = VirtMap;
  DeviceRecords r{{K::console, M::uart, M::pageSize, M::SPI::uart}};
  for (const auto& v : virtio) r.push_back({K::virtioMMIO, v.base, M::virtioStride, v.spi});
  if (uefi) {
    r.push_back({K::flash, M::codeFlash, M::flashSize, std::nullopt});
    r.push_back({K::flash, M::varsFlash, M::flashSize, std::nullopt});
    r.push_back({K::rtc, M::rtc, M::pageSize, std::nullopt});
    r.push_back({K::fwCfg, M::fwCfg, M::fwCfgSize, std::nullopt});
  }
  if (pci) r.push_back({K::pciHost, M::pciECAM, M::pciECAMSize, M::SPI::pciINTxFirst});
  return r;
}

}  // namespace davoz::fdttest
