#pragma once
// Where each device of the virt boards sits: its window on the board's map and its interrupt, as
// the record the device tree and the ACPI tables will be written from. A device is made for its
// slot (BoardBuilder::add), so what the guest is told and what the device decodes are one value.
#include <cstdint>

#include "vmm/machine/DeviceRecord.h"
#include "vmm/machine/VirtMap.h"

namespace davoz::BoardSlots {

using Kind = DeviceRecord::Kind;
namespace M = VirtMap;

inline DeviceRecord console() { return {Kind::console, M::uart, M::pageSize, M::SPI::uart}; }
// The flash banks: the firmware code, then the variable store.
inline DeviceRecord codeFlash() { return {Kind::flash, M::codeFlash, M::flashSize, std::nullopt}; }
inline DeviceRecord varsFlash() { return {Kind::flash, M::varsFlash, M::flashSize, std::nullopt}; }
inline DeviceRecord rtc() { return {Kind::rtc, M::rtc, M::pageSize, std::nullopt}; }
inline DeviceRecord fwCfg() { return {Kind::fwCfg, M::fwCfg, M::fwCfgSize, std::nullopt}; }
inline DeviceRecord powerButton() { return {Kind::powerButton, M::powerButton, M::pageSize, M::SPI::powerButton}; }
// Its interrupt is the first MSI interrupt ID, not a line.
inline DeviceRecord msiFrame() { return {Kind::msiFrame, M::gicMSI, M::gicMSISize, M::msiIntidBase, M::msiIntidCount}; }
// Where the machine put its GIC; the redistributor region is more than the largest machine's frames.
inline DeviceRecord gicDistributor() { return {Kind::gicDistributor, M::gicDist, M::gicDistSize, std::nullopt}; }
inline DeviceRecord gicRedistributor() { return {Kind::gicRedistributor, M::gicRedist, M::gicRedistSpan, std::nullopt}; }
// The PCI host's windows: I/O, 32-bit memory and the 64-bit window above the end of RAM.
inline DeviceRecord pciIO() { return {Kind::pciIO, M::pciPIO, M::pciPIOSize, std::nullopt}; }
inline DeviceRecord pciMemory32() { return {Kind::pciMemory32, M::pciMMIO, M::pciMMIOSize, std::nullopt}; }
inline DeviceRecord virtioMMIO(int slot) {
  return {Kind::virtioMMIO, M::virtioMMIOBase(slot), M::virtioStride, M::SPI::virtioMMIO(slot)};
}

}  // namespace davoz::BoardSlots
