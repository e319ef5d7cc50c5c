#pragma once
// A boot option for a VM's variable store: the firmware boots the named file on a GPT disk's
// partition at once, with the given load options (the command line of a kernel's EFI stub),
// instead of trying its own options and the shell's startup script first.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dravo {

struct GPTPartition {
  uint32_t number = 0;  // 1-based, as the hard-drive device path node counts
  uint64_t firstLBA = 0;
  uint64_t lastLBA = 0;
  std::array<uint8_t, 16> uniqueGUID{};  // as stored in the partition entry
};

// Partition `number` of the GPT disk image at `path` (512-byte sectors); nothing with the
// reason in `why` when the file is not such a disk or has no such partition.
std::optional<GPTPartition> readGPTPartition(const std::string& path, uint32_t number, std::string& why);

// An EFI_LOAD_OPTION (active) whose device path is a hard-drive node for the partition and a
// file-path node for `file` ("\kernel.efi"); `loadOptions` becomes its optional data in UTF-16.
std::vector<uint8_t> efiLoadOption(const std::string& description, const GPTPartition& partition,
                                   const std::string& file, const std::string& loadOptions);

// The store with the option added as the first unused Boot#### and put first in BootOrder; the
// number chosen in `number`. An unformatted store (all zero bytes, as the published firmware
// ships it) is formatted first. Throws kelto::EFIVarStoreError for a store that is not one, and
// std::runtime_error when the variables no longer fit.
std::vector<uint8_t> withFirstBootOption(std::span<const uint8_t> store, std::span<const uint8_t> option,
                                         uint16_t& number);

}  // namespace dravo
