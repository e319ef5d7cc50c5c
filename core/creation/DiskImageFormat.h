#pragma once
// What disk-image detection recognises, and what inspection learns about a source.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

enum class DiskImageFormat { raw, qcow2, vhdx, parallels, vmdk, vdi, vhd };

inline constexpr std::array<DiskImageFormat, 7> kAllDiskImageFormats = {
    DiskImageFormat::raw,  DiskImageFormat::qcow2, DiskImageFormat::vhdx, DiskImageFormat::parallels,
    DiskImageFormat::vmdk, DiskImageFormat::vdi,   DiskImageFormat::vhd,
};

std::string_view toString(DiskImageFormat format);
// Exactly the raw values, case-sensitive; anything else gives nothing. No product code reads a
// format back from text today; kept as the inverse of toString, which the tests check.
std::optional<DiskImageFormat> parseDiskImageFormat(std::string_view text);
// The user-facing name used in messages.
std::string_view title(DiskImageFormat format);
// False for the formats that are recognised only to be refused; inspection refuses them.
bool isConvertible(DiskImageFormat format);

struct DiskImageInfo {
  std::filesystem::path url;  // the resolved disk file (inside a package for a package source)
  DiskImageFormat format = DiskImageFormat::raw;
  uint64_t virtualSize = 0;  // bytes of the guest's disk
  int64_t blockSize = 0;     // bytes per conversion block
  bool operator==(const DiskImageInfo&) const = default;
};

}  // namespace kelto
