#pragma once
// Reader and writer of the firmware's variable file (the EDK2 NVRAM flash image): an EDK2
// firmware volume whose first region holds an authenticated variable store, followed by the
// fault-tolerant-write working block and spare area. Works on byte arrays only; callers do the
// file I/O. Every offset, size and record header in the input is treated as untrusted.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/creation/UEFIBootOptions.h"

namespace kelto {

// EFI_GUID values used by the variable file, in their on-disk byte order. Built once from their
// registry text on first use.
namespace EFIVarGUID {
using Bytes = std::array<uint8_t, 16>;
const Bytes& systemNvDataFv();         // gEfiSystemNvDataFvGuid
const Bytes& authenticatedVariable();  // gEfiAuthenticatedVariableGuid
const Bytes& variable();               // gEfiVariableGuid (older, non-authenticated store)
const Bytes& workingBlockSignature();  // gEdkiiWorkingBlockSignatureGuid
const Bytes& globalVariable();         // gEfiGlobalVariableGuid
const Bytes& imageSecurityDatabase();  // gEfiImageSecurityDatabaseGuid
// 36-character registry text ("8be4df61-93ca-...") to on-disk bytes; nothing when malformed.
std::optional<Bytes> fromText(std::string_view text);
// On-disk bytes to lower-case registry text; the empty text unless exactly 16 bytes are given.
std::string toText(std::span<const uint8_t> bytes);
}  // namespace EFIVarGUID

// Geometry of a variable file. All in bytes except numBlocks.
struct EFIVarsLayout {
  int64_t fileSize = 0;
  int64_t blockSize = 0;
  int64_t numBlocks = 0;
  int64_t headerLength = 0;
  int64_t storeRegion = 0;
  int64_t ftwWorkingSize = 0;

  int64_t fvLength() const { return blockSize * numBlocks; }
  int64_t storeSize() const { return storeRegion - headerLength; }

  // The system's own layout: 64 MiB flash, three 256 KiB blocks (store, FTW working, FTW spare).
  static const EFIVarsLayout tavrin;

  bool operator==(const EFIVarsLayout&) const = default;
};

inline constexpr EFIVarsLayout EFIVarsLayout::tavrin{
    .fileSize = 0x4000000,
    .blockSize = 0x40000,
    .numBlocks = 3,
    .headerLength = 72,
    .storeRegion = 0x40000,
    .ftwWorkingSize = 0x40000,
};

// One variable record as parsed.
struct EFIVariable {
  std::string name;              // UTF-8, up to the first NUL code unit
  std::vector<uint8_t> vendor;   // VendorGuid as stored
  uint32_t attributes = 0;
  uint8_t state = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> record;   // header, name and data, without alignment padding

  std::string vendorString() const { return EFIVarGUID::toText(vendor); }

  bool operator==(const EFIVariable&) const = default;
};

struct EFIVarStoreInfo {
  int64_t fvLength = 0;
  int64_t headerLength = 0;
  int64_t blockSize = 0;
  int64_t numBlocks = 0;
  int64_t storeSize = 0;
  std::vector<EFIVariable> variables;  // every record, in file order, whatever its state
  int64_t usedEnd = 0;
  bool tailClean = false;
  bool hasFTWHeader = false;

  // Variables in state "added", plus those being deleted that have no added twin.
  std::vector<EFIVariable> live() const;
  // Room the live variables take in a rebuilt store (records rounded up to 4 bytes).
  int64_t liveBytes() const;

  // Views on the live variables (UEFIBootOptions.cpp).
  std::vector<EFIBootEntry> bootEntries() const;
  std::vector<uint16_t> bootOrder() const;
  std::vector<std::string> secureBootKeys() const;

  bool operator==(const EFIVarStoreInfo&) const = default;
};

class EFIVarStoreError : public std::exception {
 public:
  enum class Case {
    corrupt,
    notFV,
    wrongFileSystem,
    badChecksum,
    badBlockMap,
    notAuthenticated,
    unknownStore,
    unhealthy,
    truncated,
  };

  explicit EFIVarStoreError(Case c, int64_t offset = 0);
  static EFIVarStoreError corrupt(int64_t offset) { return EFIVarStoreError(Case::corrupt, offset); }

  Case errorCase() const { return case_; }
  // Offset of the offending record header; meaningful for `corrupt` only.
  int64_t offset() const { return offset_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const EFIVarStoreError& other) const {
    return case_ == other.case_ && (case_ != Case::corrupt || offset_ == other.offset_);
  }

 private:
  Case case_;
  int64_t offset_;
  std::string description_;
};

namespace EFIVarStore {

// Offset of the FTW working block in the system's layout.
inline constexpr int64_t kDefaultFTWOffset = 0x40000;

// Throws EFIVarStoreError.
EFIVarStoreInfo parse(std::span<const uint8_t> bytes);
EFIVarStoreInfo parse(std::span<const uint8_t> bytes, int64_t ftwAt);

// An empty store in the given layout, fileSize long (never shorter than fvLength).
std::vector<uint8_t> blank(const EFIVarsLayout& layout);

// A store in the given layout holding the info's live variables; nothing when they do not fit.
std::optional<std::vector<uint8_t>> rebuild(const EFIVarStoreInfo& info,
                                            const EFIVarsLayout& layout);

// UEFI's CalculateCrc32 (IEEE 802.3, reflected).
uint32_t crc32(std::span<const uint8_t> bytes);

// UTF-16LE code units (a trailing odd byte is ignored) to UTF-8; ill-formed sequences become
// U+FFFD.
std::string utf16LEText(std::span<const uint8_t> bytes);

}  // namespace EFIVarStore

}  // namespace kelto
