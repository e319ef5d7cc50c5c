#pragma once
// The ACPI tables as three firmware loader files: the tables with every cross-reference written
// as an offset into their own file, the root pointer, and the table-loader script that tells the
// firmware where to allocate both files, which pointers to relocate and which checksums to fill.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vmm/machine/ACPIBuilder.h"

namespace davoz::ACPILoader {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view tablesFile = "etc/acpi/tables";
inline constexpr std::string_view rsdpFile = "etc/acpi/rsdp";
inline constexpr std::string_view loaderFile = "etc/table-loader";

// Loader script commands, 128 bytes each.
enum Command : uint32_t { allocate = 1, addPointer = 2, addChecksum = 3 };
enum Zone : uint8_t { high = 1, fseg = 2 };
inline constexpr size_t commandSize = 128;
// A name field holds at most this many bytes of the name, then at least one zero.
inline constexpr size_t nameField = 56;

struct Output {
  Bytes tables;
  Bytes rsdp;
  Bytes loader;
  bool operator==(const Output&) const = default;
};

Output build(const ACPIBuilder::Config& config);

// Publishes the three files in the order tables, rsdp, loader (the order fixes their selectors)
// on a device offering addFile(name, data). The UEFI assembly adds the same files itself; tests
// use this.
template <class FwCfgDevice>
void install(FwCfgDevice& fwcfg, const ACPIBuilder::Config& config) {
  Output out = build(config);
  fwcfg.addFile(std::string(tablesFile), std::move(out.tables));
  fwcfg.addFile(std::string(rsdpFile), std::move(out.rsdp));
  fwcfg.addFile(std::string(loaderFile), std::move(out.loader));
}

}  // namespace davoz::ACPILoader
