#pragma once
// What happens to a disk that a new VM is built from, decided before anything is created: used
// where it lies (a raw image), converted into the new bundle (qcow2, VHDX, Parallels), or
// refused with the reason. Also the free-space check a conversion needs and the file types the
// picker offers. Reads the disk; changes nothing; never throws.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/creation/DiskImageFormat.h"
#include "core/creation/ValidationIssue.h"

namespace kelto {

struct ExistingDiskDecision {
  enum class Case { convert, refuse, useInPlace };

  Case kind = Case::useInPlace;
  // convert only
  DiskImageFormat format = DiskImageFormat::raw;
  uint64_t virtualSize = 0;
  uint64_t sourceBytes = 0;  // the space the source occupies on its volume
  // refuse only
  std::string message;

  static ExistingDiskDecision convert(DiskImageFormat format, uint64_t virtualSize, uint64_t sourceBytes) {
    return {Case::convert, format, virtualSize, sourceBytes, {}};
  }
  static ExistingDiskDecision refuse(std::string message) {
    return {Case::refuse, DiskImageFormat::raw, 0, 0, std::move(message)};
  }
  static ExistingDiskDecision useInPlace() { return {}; }

  bool isRefused() const { return kind == Case::refuse; }
  bool needsConversion() const { return kind == Case::convert; }

  bool operator==(const ExistingDiskDecision&) const = default;
};

namespace ExistingDiskImport {

extern const std::vector<std::string> pickerExtensions;
extern const std::set<std::string> rawExtensions;
inline constexpr uint64_t reserveBytes = 1073741824;

ExistingDiskDecision classify(const std::filesystem::path& url);
ExistingDiskDecision decision(DiskImageFormat format, const std::string& pathExtension, uint64_t virtualSize,
                              uint64_t sourceBytes);
std::string unsupportedMessage(DiskImageFormat format);
std::optional<ValidationIssue> issue(const ExistingDiskDecision& decision, std::optional<int64_t> freeBytes);
std::optional<ValidationIssue> spaceIssue(uint64_t virtualSize, uint64_t sourceBytes, std::optional<int64_t> freeBytes);
// Free bytes of the volume of the nearest existing folder at or above `url`.
std::optional<int64_t> freeBytes(const std::filesystem::path& url);
// "64 GB" from 10 GiB on, "9.5 GB" below, whatever the locale.
std::string sizeText(uint64_t bytes);

}  // namespace ExistingDiskImport
}  // namespace kelto
