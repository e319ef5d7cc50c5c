#pragma once
// Writer of the flattened device tree blob (version 17): a structure block of tokens and a
// strings block of property names, each name stored once. All numbers are big-endian.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vmm/machine/DeviceRecord.h"
#include "vmm/machine/FirmwareTypes.h"

namespace davoz {

class FDTBuilder {
 public:
  enum Token : uint32_t { beginNodeToken = 1, endNodeToken = 2, propToken = 3, endToken = 9 };
  static constexpr uint32_t magic = 0xD00DFEED;

  FDTBuilder() = default;

  // The root node has the empty name.
  void beginNode(std::string_view name);
  void endNode();
  void property(std::string_view name, std::span<const uint8_t> bytes);
  // The text and one zero byte.
  void propertyString(std::string_view name, std::string_view string);
  // Each text followed by a zero byte.
  void propertyStrings(std::string_view name, const std::vector<std::string>& strings);
  void propertyCells(std::string_view name, std::span<const uint32_t> cells);
  void propertyCells(std::string_view name, std::initializer_list<uint32_t> cells);
  // Each number as two cells, high half first.
  void propertyU64(std::string_view name, std::span<const uint64_t> values);
  void propertyU64(std::string_view name, std::initializer_list<uint64_t> values);
  void emptyProperty(std::string_view name);
  // Offset of the name in the strings block, appending it at first use.
  uint32_t stringOffset(std::string_view name);

  // The blob: header, empty reservation map, structure with its end token, strings.
  std::vector<uint8_t> finish() const;

  bool operator==(const FDTBuilder&) const = default;

 private:
  void putU32(uint32_t value);
  void pad();
  std::vector<uint8_t> structure_;
  std::vector<uint8_t> strings_;
  std::map<std::string, uint32_t, std::less<>> stringOffsets_;
};

// The device tree of the "linux,dummy-virt" board this machine presents, for a directly booted
// kernel or for the firmware.
namespace VirtDeviceTree {

struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const Range&) const = default;
};

// Memory, CPUs, PSCI and the timer come from the map and the arguments; every other node from
// `devices`, the board's records, by kind in a fixed order (the GIC, console, virtio-mmio
// transports in record order, flash banks, RTC, fw_cfg, the PCIe host with the I/O and memory
// windows recorded). `uefi`: the tree is the firmware's, which carries no empty command line.
std::vector<uint8_t> make(uint64_t ramBase, uint64_t ramSize, std::string_view cmdline,
                          std::optional<Range> initrd, std::span<const DeviceRecord> devices,
                          bool uefi, int cpus);

}  // namespace VirtDeviceTree

}  // namespace davoz
