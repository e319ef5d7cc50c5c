#pragma once
// The guest system a disk already holds, read from its partition table and file systems, so an
// imported disk gets the guest operating system it carries instead of the default one. Only a
// raw disk is read; every offset and count comes from the disk and is checked before use.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/library/VMConfig.h"

namespace kelto {

class DiskGuestSystem {
 public:
  // Fills `into` with the disk's bytes at `offset`; false when the disk does not hold them all.
  using ReadAt = std::function<bool(uint64_t offset, std::span<uint8_t> into)>;

  // Linux for a Linux partition type (GPT or MBR) or a Linux file system (ext2/3/4, Btrfs, XFS);
  // Windows for an NTFS volume or a Windows partition type; nothing when neither is found. Linux
  // evidence wins: Linux tools long marked their partitions as Microsoft basic data.
  static std::optional<VMGuestOS> detect(const ReadAt& read);
  // The same over a raw disk file; nothing when it cannot be opened or read.
  static std::optional<VMGuestOS> detectFile(const std::string& path);
};

}  // namespace kelto
