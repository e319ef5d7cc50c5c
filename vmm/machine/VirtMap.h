#pragma once
// The board's one guest-physical memory map, its interrupt lines and its slot plans. Every
// place that puts a device somewhere takes its address from here. It sits in the machine
// folder, not beside the assembly, because the machine (RAM, GIC) and the PCI host include it
// and both lie below the assembly.
//
//   0x00_0000_0000 ┌──────────────────────────┐ codeFlash     firmware code, executed in place
//   0x00_0400_0000 ├──────────────────────────┤ varsFlash     variable store (CFI flash)
//   0x00_0800_0000 ├──────────────────────────┤ gicDist       GIC distributor (64 KiB)
//   0x00_0802_0000 │                          │ gicMSI        MSI frame (64 KiB, doorbell +0x40)
//   0x00_0810_0000 │                          │ gicRedist     one redistributor frame per vCPU
//   0x00_0901_0000 │                          │ rtc           PL031
//   0x00_0902_0000 │                          │ fwCfg         fw_cfg
//   0x00_0B00_0000 │                          │ uart          console PL011
//   0x00_0B00_8000 │                          │ powerButton   ACPI GED power button
//   0x00_0B01_0000 │                          │ virtioMMIO    window n at + n × 0x200
//   0x00_1000_0000 ├──────────────────────────┤ pciMMIO       32-bit PCI memory window
//   0x00_3EFF_0000 │                          │ pciPIO        PCI I/O window
//   0x00_3F00_0000 │                          │ pciECAM       configuration space, 16 buses
//   0x00_4000_0000 ├──────────────────────────┤ ram           guest RAM (its size is the run's)
//                  ┆                          ┆
//   0x08_0000_0000 ├──────────────────────────┤ pciMMIO64     64-bit PCI window, above RAM's end
//   0x10_0000_0000 └──────────────────────────┘
//
// Interrupts: SPI n is GIC interrupt ID 32 + n. The console is SPI 1, virtio-mmio window n is
// SPI 2 + n, PCI INTA-INTD are SPIs 32-35 (swizzled by slot), the power button is SPI 36. MSIs
// use interrupt IDs 256-319. The timers are PPIs 13, 14, 11, 10 and 12.
#include <array>
#include <cstdint>

namespace davoz::VirtMap {

// The 64 MiB flash banks: code first, the variable store right after it.
inline constexpr uint64_t flashSize = 0x0400'0000;
inline constexpr uint64_t codeFlash = 0;
inline constexpr uint64_t varsFlash = codeFlash + flashSize;

// The interrupt controller.
inline constexpr uint64_t gicDist = varsFlash + flashSize;
inline constexpr uint64_t gicDistSize = 0x1'0000;
inline constexpr uint64_t gicMSI = gicDist + 0x2'0000;
inline constexpr uint64_t gicMSISize = 0x1'0000;
inline constexpr uint64_t gicMSIDoorbell = gicMSI + 0x40;
inline constexpr uint64_t gicRedist = gicDist + 0x10'0000;
// The redistributor region the device tree describes: 2 MiB, more than the frames of the largest
// machine (8 vCPUs of 128 KiB each); the guest stops at the frame marked last.
inline constexpr uint64_t gicRedistSpan = 0x20'0000;
inline constexpr uint32_t msiIntidBase = 256;
inline constexpr uint32_t msiIntidCount = 64;

// The small platform devices, one 4 KiB page each.
inline constexpr uint64_t pageSize = 0x1000;
inline constexpr uint64_t rtc = gicDist + 0x101'0000;
inline constexpr uint64_t fwCfg = rtc + 0x1'0000;
// fw_cfg's registers: data, selector and DMA address; the rest of its page is unused.
inline constexpr uint64_t fwCfgSize = 0x18;
inline constexpr uint64_t uart = gicDist + 0x300'0000;
inline constexpr uint64_t powerButton = uart + 0x8000;

// The virtio-mmio windows and the device each slot holds.
inline constexpr uint64_t virtioMMIO = uart + 0x1'0000;
inline constexpr uint64_t virtioStride = 0x200;
inline constexpr int virtioSlots = 32;
namespace MMIOSlot {
inline constexpr int disk = 0;
inline constexpr int network = 1;
inline constexpr int gpu = 2;
inline constexpr int keyboard = 3;
inline constexpr int tablet = 4;
inline constexpr int agentPort = 5;
}  // namespace MMIOSlot
constexpr uint64_t virtioMMIOBase(int slot) { return virtioMMIO + static_cast<uint64_t>(slot) * virtioStride; }

// The PCI host: the 32-bit memory window, then I/O, then ECAM, ending where RAM begins.
inline constexpr uint64_t pciMMIO = 0x1000'0000;
inline constexpr uint64_t pciPIOSize = 0x1'0000;
inline constexpr uint64_t pciECAMSize = 0x0100'0000;
inline constexpr uint64_t ram = 0x4000'0000;
inline constexpr uint64_t pciECAM = ram - pciECAMSize;
inline constexpr uint64_t pciPIO = pciECAM - pciPIOSize;
inline constexpr uint64_t pciMMIOSize = pciPIO - pciMMIO;
inline constexpr uint64_t pciMMIO64 = 0x8'0000'0000;
inline constexpr uint64_t pciMMIO64End = 0x10'0000'0000;

// The fixed PCI slots of the UEFI board.
namespace PCISlot {
inline constexpr int isoNVMe = 1;  // also the ISO on AHCI when that is its only bus
inline constexpr int isoAHCI = 2;
inline constexpr int disk = 3;
inline constexpr int iso2 = 4;
inline constexpr int gpu = 6;
inline constexpr int network = 7;
inline constexpr int usb = 8;
inline constexpr int serial = 9;
inline constexpr int fileSystem = 10;
inline constexpr int audio = 11;
inline constexpr int vdisplay = 12;
inline constexpr int renderGPU = 13;
}  // namespace PCISlot

// The interrupt table (SPI numbers).
namespace SPI {
inline constexpr uint32_t uart = 1;
inline constexpr uint32_t virtioFirst = 2;
constexpr uint32_t virtioMMIO(int slot) { return virtioFirst + static_cast<uint32_t>(slot); }
inline constexpr uint32_t pciINTxFirst = 32;
inline constexpr uint32_t pciINTxCount = 4;
inline constexpr uint32_t powerButton = pciINTxFirst + pciINTxCount;
}  // namespace SPI

// The generic timer's per-CPU interrupts (PPI n is GIC interrupt ID 16 + n).
namespace PPI {
inline constexpr uint32_t secureTimer = 13;
inline constexpr uint32_t nonSecureTimer = 14;
inline constexpr uint32_t virtualTimer = 11;
inline constexpr uint32_t hypTimer = 10;
inline constexpr uint32_t virtualEL2Timer = 12;
constexpr uint32_t intid(uint32_t ppi) { return 16 + ppi; }
}  // namespace PPI

// Every fixed region, for the checks that they stay apart.
struct Region {
  const char* name;
  uint64_t base;
  uint64_t size;
};
inline constexpr std::array<Region, 15> regions = {{
    {"codeFlash", codeFlash, flashSize},
    {"varsFlash", varsFlash, flashSize},
    {"gicDist", gicDist, gicDistSize},
    {"gicMSI", gicMSI, gicMSISize},
    {"gicRedist", gicRedist, gicRedistSpan},
    {"rtc", rtc, pageSize},
    {"fwCfg", fwCfg, pageSize},
    {"uart", uart, pageSize},
    {"powerButton", powerButton, pageSize},
    {"virtioMMIO", virtioMMIO, virtioSlots * virtioStride},
    {"pciMMIO", pciMMIO, pciMMIOSize},
    {"pciPIO", pciPIO, pciPIOSize},
    {"pciECAM", pciECAM, pciECAMSize},
    {"ram", ram, pciMMIO64 - ram},
    {"pciMMIO64", pciMMIO64, pciMMIO64End - pciMMIO64},
}};

}  // namespace davoz::VirtMap
