#pragma once
// One device as the board describes it to its guest: what it is, its register window and its
// interrupt. The board makes a record for each device as it attaches it; the device tree and the
// ACPI tables are written from the records, never from addresses of their own.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vmm/machine/FirmwareTypes.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz {

struct DeviceRecord {
  enum class Kind {
    console,      // the PL011
    virtioMMIO,   // a virtio-mmio transport
    flash,        // a CFI flash bank: the firmware code, then the variable store
    rtc,          // the PL031
    fwCfg,        // fw_cfg's registers
    pciHost,      // the PCIe host's configuration space (ECAM); spi: its first INTx SPI
    powerButton,  // the GED power button
    msiFrame,     // the GIC MSI frame; spi: its first interrupt ID, spiCount: how many
    gicDistributor,    // the GIC distributor
    gicRedistributor,  // the region of the GIC redistributors, one frame per vCPU from its base
    pciIO,        // the PCI host's I/O window (PCI address 0 at its base)
    pciMemory32,  // the PCI host's 32-bit memory window (identity mapped)
    pciMemory64,  // the PCI host's 64-bit memory window (identity mapped)
  };
  Kind kind = Kind::console;
  uint64_t base = 0;
  uint64_t size = 0;
  std::optional<uint32_t> spi;
  // The interrupt IDs from `spi` a device owns as a range; 0 for a line.
  uint32_t spiCount = 0;
  bool operator==(const DeviceRecord&) const = default;
};

using DeviceRecords = std::vector<DeviceRecord>;

// The record of an attached device: its window as the device reports it.
inline DeviceRecord recordOf(DeviceRecord::Kind kind, const MMIODevice& device, std::optional<uint32_t> spi = {}) {
  return {kind, device.base(), device.size(), spi};
}

namespace DeviceRecordList {

// The records of one kind, in the order the board made them.
std::vector<DeviceRecord> ofKind(std::span<const DeviceRecord> records, DeviceRecord::Kind kind);
// The first record of a kind, or nothing.
std::optional<DeviceRecord> first(std::span<const DeviceRecord> records, DeviceRecord::Kind kind);
// The virtio-mmio transports among the records, as the firmware tables list them.
std::vector<MMIOTransport> virtioTransports(std::span<const DeviceRecord> records);

}  // namespace DeviceRecordList

}  // namespace davoz
