// The device tree of the virt board: memory, CPUs, PSCI and the timer, then a node for each
// device the board recorded: GICv3, console, virtio-mmio transports, flash, RTC, fw_cfg and the
// PCIe host bridge with its windows.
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

void pciHost(FDTBuilder& fdt, const DeviceRecord& host, std::span<const DeviceRecord> devices) {
  fdt.beginNode(unitName("pcie", host.base));
  fdt.propertyString("compatible", "pci-host-ecam-generic");
  fdt.propertyString("device_type", "pci");
  fdt.propertyCells("#address-cells", {3});
  fdt.propertyCells("#size-cells", {2});
  fdt.propertyCells("#interrupt-cells", {1});
  // One MiB of configuration space per bus.
  fdt.propertyCells("bus-range", {0, static_cast<uint32_t>(host.size >> 20) - 1});
  fdt.propertyU64("reg", {host.base, host.size});
  fdt.emptyProperty("dma-coherent");
  // Per window: PCI space and 64-bit PCI address, 64-bit CPU address, 64-bit size.
  // The I/O window starts at PCI address 0; the memory windows are identity mapped.
  using Kind = DeviceRecord::Kind;
  constexpr uint32_t ioSpace = 0x1000000, mem32Space = 0x2000000, mem64Space = 0x3000000;
  std::vector<uint32_t> ranges;
  const struct {
    Kind kind;
    uint32_t space;
    bool identity;
  } windows[] = {{Kind::pciIO, ioSpace, false}, {Kind::pciMemory32, mem32Space, true},
                 {Kind::pciMemory64, mem64Space, true}};
  for (const auto& w : windows) {
    const auto r = DeviceRecordList::first(devices, w.kind);
    if (!r) continue;
    const uint64_t pciAddress = w.identity ? r->base : 0;
    ranges.insert(ranges.end(), {w.space, hi(pciAddress), lo(pciAddress), hi(r->base), lo(r->base), hi(r->size),
                                 lo(r->size)});
  }
  fdt.propertyCells("ranges", ranges);
  fdt.propertyCells("interrupt-map-mask", {0x1800, 0, 0, 7});
  // Swizzled INTx routing: pin p of device d raises the first INTx SPI + ((d + p) & 3); the mask
  // makes every device use the entries of d & 3.
  constexpr uint32_t intxPins = 4;  // INTA to INTD
  const uint32_t firstINTx = host.spi.value_or(0);
  std::vector<uint32_t> map;
  for (uint32_t d = 0; d < intxPins; ++d) {
    for (uint32_t p = 0; p < intxPins; ++p) {
      map.insert(map.end(), {d * 2048, 0, 0, p + 1, gicPhandle, 0, 0, spiType,
                             firstINTx + ((d + p) & (intxPins - 1)),
                             levelHigh});
    }
  }
  fdt.propertyCells("interrupt-map", map);
  fdt.endNode();
}

// Opens the node of a recorded device with its compatible strings and its window.
void recordNode(FDTBuilder& fdt, std::string_view name, const std::vector<std::string>& compatible,
                const DeviceRecord& r) {
  fdt.beginNode(unitName(name, r.base));
  if (compatible.size() == 1) {
    fdt.propertyString("compatible", compatible.front());
  } else {
    fdt.propertyStrings("compatible", compatible);
  }
  fdt.propertyU64("reg", {r.base, r.size});
}

}  // namespace

std::vector<uint8_t> make(uint64_t ramBase, uint64_t ramSize, std::string_view cmdline,
                          std::optional<Range> initrd, std::span<const DeviceRecord> devices,
                          bool uefi, int cpus) {
  using Kind = DeviceRecord::Kind;
  namespace R = DeviceRecordList;
  const auto console = R::first(devices, Kind::console);
  FDTBuilder fdt;
  fdt.beginNode("");
  fdt.propertyString("compatible", "linux,dummy-virt");
  fdt.propertyCells("#address-cells", {2});
  fdt.propertyCells("#size-cells", {2});
  fdt.propertyCells("interrupt-parent", {gicPhandle});

  fdt.beginNode("chosen");
  if (!uefi || !cmdline.empty()) fdt.propertyString("bootargs", cmdline);
  if (console) fdt.propertyString("stdout-path", "/" + unitName("pl011", console->base));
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

  const auto distributor = R::first(devices, Kind::gicDistributor);
  const auto redistributors = R::first(devices, Kind::gicRedistributor);
  if (distributor && redistributors) {
    fdt.beginNode(unitName("intc", distributor->base));
    fdt.propertyString("compatible", "arm,gic-v3");
    fdt.propertyCells("#interrupt-cells", {3});
    fdt.emptyProperty("interrupt-controller");
    fdt.propertyCells("#address-cells", {2});
    fdt.propertyCells("#size-cells", {2});
    fdt.emptyProperty("ranges");
    fdt.propertyU64("reg", {distributor->base, distributor->size, redistributors->base, redistributors->size});
    fdt.propertyCells("phandle", {gicPhandle});
    fdt.endNode();
  }

  if (console) {
    recordNode(fdt, "pl011", {"arm,pl011", "arm,primecell"}, *console);
    fdt.propertyCells("interrupts", {spiType, console->spi.value_or(0), levelHigh});
    fdt.propertyCells("clocks", {clockPhandle, clockPhandle});
    fdt.propertyStrings("clock-names", {"uartclk", "apb_pclk"});
    fdt.endNode();
  }

  for (const auto& v : R::ofKind(devices, Kind::virtioMMIO)) {
    recordNode(fdt, "virtio_mmio", {"virtio,mmio"}, v);
    fdt.propertyCells("interrupts", {spiType, v.spi.value_or(0), levelHigh});
    fdt.emptyProperty("dma-coherent");
    fdt.endNode();
  }

  // The flash banks share one node, code first.
  if (const auto banks = R::ofKind(devices, Kind::flash); !banks.empty()) {
    fdt.beginNode(unitName("flash", banks.front().base));
    fdt.propertyString("compatible", "cfi-flash");
    std::vector<uint64_t> reg;
    for (const auto& bank : banks) reg.insert(reg.end(), {bank.base, bank.size});
    fdt.propertyU64("reg", reg);
    fdt.propertyCells("bank-width", {4});
    fdt.endNode();
  }

  if (const auto rtc = R::first(devices, Kind::rtc)) {
    recordNode(fdt, "rtc", {"arm,pl031", "arm,primecell"}, *rtc);
    fdt.propertyCells("clocks", {clockPhandle});
    fdt.propertyString("clock-names", "apb_pclk");
    fdt.endNode();
  }

  if (const auto fwCfg = R::first(devices, Kind::fwCfg)) {
    recordNode(fdt, "fw-cfg", {"qemu,fw-cfg-mmio"}, *fwCfg);
    fdt.emptyProperty("dma-coherent");
    fdt.endNode();
  }

  if (const auto host = R::first(devices, Kind::pciHost)) pciHost(fdt, *host, devices);

  fdt.endNode();
  return fdt.finish();
}

}  // namespace davoz::VirtDeviceTree
