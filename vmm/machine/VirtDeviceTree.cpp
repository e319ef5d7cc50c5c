// The device tree of the virt board: memory, CPUs, PSCI, timer, GICv3, console, virtio-mmio
// transports and, for the firmware, flash, RTC, fw_cfg and the PCIe host bridge.
#include <cstdio>

#include "vmm/machine/FDTBuilder.h"
#include "vmm/machine/VirtMap.h"

namespace davoz::VirtDeviceTree {

namespace {

constexpr uint32_t gicPhandle = 1;
constexpr uint32_t clockPhandle = 2;
// Interrupt specifier fields: type (0 = SPI, 1 = PPI), number, flags (4 = level-high).
constexpr uint32_t spiType = 0;
constexpr uint32_t ppiType = 1;
constexpr uint32_t levelHigh = 4;

std::string unitName(std::string_view prefix, uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(address));
  return std::string(prefix) + "@" + text;
}

uint32_t hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }

void pciHost(FDTBuilder& fdt, std::optional<MemoryWindow> pci64) {
  fdt.beginNode(unitName("pcie", VirtMap::pciECAM));
  fdt.propertyString("compatible", "pci-host-ecam-generic");
  fdt.propertyString("device_type", "pci");
  fdt.propertyCells("#address-cells", {3});
  fdt.propertyCells("#size-cells", {2});
  fdt.propertyCells("#interrupt-cells", {1});
  // One MiB of configuration space per bus.
  fdt.propertyCells("bus-range", {0, static_cast<uint32_t>(VirtMap::pciECAMSize >> 20) - 1});
  fdt.propertyU64("reg", {VirtMap::pciECAM, VirtMap::pciECAMSize});
  fdt.emptyProperty("dma-coherent");
  // Per window: PCI space and 64-bit PCI address, 64-bit CPU address, 64-bit size.
  // The I/O window starts at PCI address 0; the 32-bit memory window is identity mapped.
  constexpr uint32_t ioSpace = 0x1000000, mem32Space = 0x2000000, mem64Space = 0x3000000;
  std::vector<uint32_t> ranges{
      ioSpace,    0, 0, hi(VirtMap::pciPIO), lo(VirtMap::pciPIO), hi(VirtMap::pciPIOSize), lo(VirtMap::pciPIOSize),
      mem32Space, hi(VirtMap::pciMMIO), lo(VirtMap::pciMMIO), hi(VirtMap::pciMMIO), lo(VirtMap::pciMMIO),
      hi(VirtMap::pciMMIOSize), lo(VirtMap::pciMMIOSize)};
  if (pci64) {
    ranges.insert(ranges.end(), {mem64Space, hi(pci64->base), lo(pci64->base), hi(pci64->base),
                                 lo(pci64->base), hi(pci64->size), lo(pci64->size)});
  }
  fdt.propertyCells("ranges", ranges);
  fdt.propertyCells("interrupt-map-mask", {0x1800, 0, 0, 7});
  // Swizzled INTx routing: pin p of device d raises the first INTx SPI + ((d + p) & 3); the mask
  // makes every device use the entries of d & 3.
  std::vector<uint32_t> map;
  for (uint32_t d = 0; d < 4; ++d) {
    for (uint32_t p = 0; p < 4; ++p) {
      map.insert(map.end(), {d * 2048, 0, 0, p + 1, gicPhandle, 0, 0, spiType,
                             VirtMap::SPI::pciINTxFirst + ((d + p) & (VirtMap::SPI::pciINTxCount - 1)),
                             levelHigh});
    }
  }
  fdt.propertyCells("interrupt-map", map);
  fdt.endNode();
}

}  // namespace

std::vector<uint8_t> make(uint64_t ramBase, uint64_t ramSize, std::string_view cmdline,
                          std::optional<Range> initrd, const std::vector<MMIOTransport>& virtio,
                          bool uefi, bool pci, std::optional<MemoryWindow> pci64, int cpus) {
  FDTBuilder fdt;
  fdt.beginNode("");
  fdt.propertyString("compatible", "linux,dummy-virt");
  fdt.propertyCells("#address-cells", {2});
  fdt.propertyCells("#size-cells", {2});
  fdt.propertyCells("interrupt-parent", {gicPhandle});

  fdt.beginNode("chosen");
  if (!uefi || !cmdline.empty()) fdt.propertyString("bootargs", cmdline);
  fdt.propertyString("stdout-path", "/" + unitName("pl011", VirtMap::uart));
  if (initrd) {
    fdt.propertyU64("linux,initrd-start", {initrd->start});
    fdt.propertyU64("linux,initrd-end", {initrd->end});
  }
  fdt.endNode();

  fdt.beginNode(unitName("memory", ramBase));
  fdt.propertyString("device_type", "memory");
  fdt.propertyU64("reg", {ramBase, ramSize});
  fdt.endNode();

  fdt.beginNode("cpus");
  fdt.propertyCells("#address-cells", {1});
  fdt.propertyCells("#size-cells", {0});
  for (int i = 0; i < std::max(cpus, 1); ++i) {
    const uint32_t id = static_cast<uint32_t>(i) & 0xFFFF;
    fdt.beginNode(unitName("cpu", id));
    fdt.propertyString("device_type", "cpu");
    fdt.propertyString("compatible", "arm,arm-v8");
    fdt.propertyString("enable-method", "psci");
    fdt.propertyCells("reg", {id});
    fdt.endNode();
  }
  fdt.endNode();

  fdt.beginNode("psci");
  fdt.propertyStrings("compatible", {"arm,psci-1.0", "arm,psci-0.2"});
  fdt.propertyString("method", "hvc");
  fdt.endNode();

  fdt.beginNode("timer");
  fdt.propertyString("compatible", "arm,armv8-timer");
  fdt.emptyProperty("always-on");
  // Secure, non-secure, virtual and hypervisor timer PPIs.
  namespace PPI = VirtMap::PPI;
  fdt.propertyCells("interrupts", {ppiType, PPI::secureTimer, levelHigh, ppiType, PPI::nonSecureTimer, levelHigh,
                                   ppiType, PPI::virtualTimer, levelHigh, ppiType, PPI::hypTimer, levelHigh});
  fdt.endNode();

  fdt.beginNode("apb-pclk");
  fdt.propertyString("compatible", "fixed-clock");
  fdt.propertyCells("#clock-cells", {0});
  fdt.propertyCells("clock-frequency", {24000000});
  fdt.propertyString("clock-output-names", "clk24mhz");
  fdt.propertyCells("phandle", {clockPhandle});
  fdt.endNode();

  fdt.beginNode(unitName("intc", VirtMap::gicDist));
  fdt.propertyString("compatible", "arm,gic-v3");
  fdt.propertyCells("#interrupt-cells", {3});
  fdt.emptyProperty("interrupt-controller");
  fdt.propertyCells("#address-cells", {2});
  fdt.propertyCells("#size-cells", {2});
  fdt.emptyProperty("ranges");
  fdt.propertyU64("reg", {VirtMap::gicDist, VirtMap::gicDistSize, VirtMap::gicRedist, VirtMap::gicRedistSpan});
  fdt.propertyCells("phandle", {gicPhandle});
  fdt.endNode();

  fdt.beginNode(unitName("pl011", VirtMap::uart));
  fdt.propertyStrings("compatible", {"arm,pl011", "arm,primecell"});
  fdt.propertyU64("reg", {VirtMap::uart, VirtMap::pageSize});
  fdt.propertyCells("interrupts", {spiType, VirtMap::SPI::uart, levelHigh});
  fdt.propertyCells("clocks", {clockPhandle, clockPhandle});
  fdt.propertyStrings("clock-names", {"uartclk", "apb_pclk"});
  fdt.endNode();

  for (const auto& v : virtio) {
    fdt.beginNode(unitName("virtio_mmio", v.base));
    fdt.propertyString("compatible", "virtio,mmio");
    fdt.propertyU64("reg", {v.base, VirtMap::virtioStride});
    fdt.propertyCells("interrupts", {spiType, v.spi, levelHigh});
    fdt.emptyProperty("dma-coherent");
    fdt.endNode();
  }

  if (uefi) {
    fdt.beginNode(unitName("flash", VirtMap::codeFlash));
    fdt.propertyString("compatible", "cfi-flash");
    fdt.propertyU64("reg", {VirtMap::codeFlash, VirtMap::flashSize, VirtMap::varsFlash, VirtMap::flashSize});
    fdt.propertyCells("bank-width", {4});
    fdt.endNode();

    fdt.beginNode(unitName("rtc", VirtMap::rtc));
    fdt.propertyStrings("compatible", {"arm,pl031", "arm,primecell"});
    fdt.propertyU64("reg", {VirtMap::rtc, VirtMap::pageSize});
    fdt.propertyCells("clocks", {clockPhandle});
    fdt.propertyString("clock-names", "apb_pclk");
    fdt.endNode();

    fdt.beginNode(unitName("fw-cfg", VirtMap::fwCfg));
    fdt.propertyString("compatible", "qemu,fw-cfg-mmio");
    fdt.propertyU64("reg", {VirtMap::fwCfg, VirtMap::fwCfgSize});
    fdt.emptyProperty("dma-coherent");
    fdt.endNode();
  }

  if (pci) pciHost(fdt, pci64);

  fdt.endNode();
  return fdt.finish();
}

}  // namespace davoz::VirtDeviceTree
