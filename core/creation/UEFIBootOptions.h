#pragma once
// A boot option (UEFI Boot#### variable, EFI_LOAD_OPTION) as the variable-store views decode it.
// The views themselves are members of EFIVarStoreInfo (UEFIVariableStore.h).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelto {

struct EFIBootEntry {
  uint16_t number = 0;
  std::string description;
  // Path names of the media file-path nodes, joined without separator; absent without such node.
  std::optional<std::string> filePath;
  // The device path starts with a hard-drive media node (names a partition, not a device).
  bool shortForm = false;
  bool active = false;  // LOAD_OPTION_ACTIVE

  // Decodes an EFI_LOAD_OPTION; nothing when the data is shorter than 8 bytes.
  static std::optional<EFIBootEntry> decode(uint16_t number, std::span<const uint8_t> data);

  bool operator==(const EFIBootEntry&) const = default;
};

}  // namespace kelto
