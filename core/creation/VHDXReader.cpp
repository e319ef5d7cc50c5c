/*
 * Turns a VHDX image into numbered blocks of guest data. The constructor does the structural work
 * in a fixed order: the current header, the log check, the region table, the metadata items and
 * finally the block allocation table, where each stage supplies offsets or sizes that a later one
 * needs. It leaves behind the disk geometry and the decoded table, and readBlock then needs just
 * one table lookup and at most one file read per call. Images that are damaged or use features
 * outside this reader end in a DiskImportError, with corrupt and unsupported kept apart.
 */
#include "core/creation/VHDXReader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/creation/CRC32C.h"
#include "core/creation/DiskImageBytes.h"
#include "core/creation/DiskImportError.h"
#include "core/creation/GUID.h"

namespace kelto {

namespace {

using Kind = DiskImportError::Kind;
using diskbytes::le16;
using diskbytes::le32;
using diskbytes::le64;

constexpr uint64_t kHeaderOffsets[] = {65536, 131072};
constexpr int64_t kHeaderSize = 4096;
constexpr uint64_t kRegionOffsets[] = {196608, 262144};
constexpr int64_t kRegionTableSize = 65536;
constexpr uint64_t kMaxVirtualSize = 70368744177664ull;  // 64 TiB

const GUIDBytes& batGUID() {
  static const GUIDBytes g = DiskImport::guidBytes("2DC27766-F623-4200-9D64-115E9BFD4A08");
  return g;
}
const GUIDBytes& metadataGUID() {
  static const GUIDBytes g = DiskImport::guidBytes("8B7CA206-4790-4B9A-B8FE-575F050F886E");
  return g;
}
const GUIDBytes& fileParametersGUID() {
  static const GUIDBytes g = DiskImport::guidBytes("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
  return g;
}
const GUIDBytes& virtualDiskSizeGUID() {
  static const GUIDBytes g = DiskImport::guidBytes("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
  return g;
}
const GUIDBytes& logicalSectorSizeGUID() {
  static const GUIDBytes g = DiskImport::guidBytes("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
  return g;
}
const GUIDBytes& physicalSectorSizeGUID() {
  static const GUIDBytes g = DiskImport::guidBytes("CDA348C7-445D-4471-9CC9-E9885251C556");
  return g;
}
const GUIDBytes& page83GUID() {
  static const GUIDBytes g = DiskImport::guidBytes("BECA12AB-B2E6-4523-93EF-C309E000C746");
  return g;
}

// Copies 16 bytes as stored, with no field swapping; the caller must have that many bytes at p.
GUIDBytes guidAt(const uint8_t* p) {
  GUIDBytes g;
  std::memcpy(g.data(), p, g.size());
  return g;
}

// CRC-32C of a structure with its checksum field (at offset 4) taken as zero.
bool checksumMatches(std::vector<uint8_t>& bytes) {
  uint32_t stored = le32(bytes.data() + 4);
  std::memset(bytes.data() + 4, 0, 4);
  uint32_t computed = DiskImport::crc32c(bytes);
  // The stored checksum goes back in, so the caller's buffer ends up as it was read.
  bytes[4] = static_cast<uint8_t>(stored);
  bytes[5] = static_cast<uint8_t>(stored >> 8);
  bytes[6] = static_cast<uint8_t>(stored >> 16);
  bytes[7] = static_cast<uint8_t>(stored >> 24);
  return stored == computed;
}

}  // namespace

// The parameter is moved from here, so the body must go through file_.
VHDXReader::VHDXReader(std::shared_ptr<SourceFile> file) : file_(std::move(file)) {
  const uint64_t fileSize = file_->size();

  std::optional<std::vector<uint8_t>> header;
  uint64_t headerSequence = 0;
  for (uint64_t offset : kHeaderOffsets) {
    if (fileSize < offset + kHeaderSize) continue;
    std::vector<uint8_t> copy(kHeaderSize);
    file_->read(offset, copy, kHeaderSize);
    if (std::memcmp(copy.data(), "head", 4) != 0 || !checksumMatches(copy) ||
        le16(copy.data() + 66) != 1) {
      continue;
    }
    uint64_t sequence = le64(copy.data() + 8);
    // Both copies are looked at and the valid one with the higher sequence number wins; on a tie
    // the first stays. A copy that is cut off or fails a check is skipped, so one good header is
    // enough.
    if (!header || sequence > headerSequence) {
      header = std::move(copy);
      headerSequence = sequence;
    }
  }
  if (!header) {
    throw DiskImportError(Kind::corrupt, "VHDX başlığı bulunamadı ya da sağlaması bozuk.");
  }

  const GUIDBytes logGUID = guidAt(header->data() + 48);
  // An all-zero log GUID means there is nothing to replay, so the log is not scanned at all.
  if (std::any_of(logGUID.begin(), logGUID.end(), [](uint8_t b) { return b != 0; })) {
    const uint64_t logLength = le32(header->data() + 68);
    const uint64_t logOffset = le64(header->data() + 72);
    if (logLength != 0 && logOffset < fileSize) {
      const uint64_t end = std::min(fileSize, logOffset + logLength);
      uint8_t entry[64];
      // Entries start on 4 KiB boundaries, hence the step. Only an entry carrying the current
      // header's log GUID counts; remnants of an earlier log have another GUID and do not block
      // the import. One match is enough to refuse, because the tables read below could be out of
      // date.
      for (uint64_t p = logOffset; p + 4096 <= end; p += 4096) {
        file_->read(p, entry, sizeof entry);
        if (std::memcmp(entry, "loge", 4) == 0 && guidAt(entry + 32) == logGUID) {
          throw DiskImportError(
              Kind::unsupported,
              "VHDX günlüğü oynatılmamış (disk düzgün kapatılmamış). Diski bir kez Windows'ta "
              "bağlayıp çıkarın (Disk Yönetimi > VHD Ekle) ya da `qemu-img check -r all`.");
        }
      }
    }
  }

  // Unlike the headers, the two region tables have no sequence number to compare, so the first
  // valid one is taken and the second serves as a fallback.
  std::optional<std::vector<uint8_t>> regions;
  for (uint64_t offset : kRegionOffsets) {
    if (fileSize < offset + kRegionTableSize) continue;
    std::vector<uint8_t> copy(kRegionTableSize);
    file_->read(offset, copy, kRegionTableSize);
    if (std::memcmp(copy.data(), "regi", 4) == 0 && checksumMatches(copy)) {
      regions = std::move(copy);
      break;
    }
  }
  if (!regions) throw DiskImportError(Kind::corrupt, "VHDX bölge tablosu bozuk.");
  const uint32_t regionCount = le32(regions->data() + 8);
  // With 2047 entries the last one ends at 16 + 32 * 2047 = 65520, still inside the 65536-byte
  // table, so the loop below needs no bounds check of its own.
  if (regionCount > 2047) throw DiskImportError(Kind::corrupt, "VHDX bölge sayısı geçersiz.");

  struct Region {
    uint64_t offset;
    uint64_t length;
  };
  std::optional<Region> batRegion;
  std::optional<Region> metadataRegion;
  for (uint32_t i = 0; i < regionCount; ++i) {
    const uint8_t* e = regions->data() + 16 + 32 * i;
    GUIDBytes guid = guidAt(e);
    Region region{le64(e + 16), le32(e + 24)};
    if (guid == batGUID()) {
      batRegion = region;
    } else if (guid == metadataGUID()) {
      // If a region GUID is repeated, the last entry wins.
      metadataRegion = region;
    } else if (le32(e + 28) & 1) {
      throw DiskImportError(Kind::unsupported, "VHDX bilinmeyen zorunlu bölge içeriyor.");
    }
  }
  // The 32-byte minimum covers the metadata table's own header, so its signature and item count
  // can be read below without another size check.
  if (!batRegion || !metadataRegion || metadataRegion->length < 32) {
    throw DiskImportError(Kind::corrupt, "VHDX BAT ya da üst veri bölgesi yok.");
  }

  // The region can claim up to 4 GiB, but only its table (at most 2047 entries) and the few
  // known items are needed: read those, not the region.
  file_->checkRange(metadataRegion->offset, static_cast<int64_t>(metadataRegion->length));
  const uint64_t tableBytes = std::min<uint64_t>(metadataRegion->length, 32 + 32 * 2047);
  std::vector<uint8_t> table(tableBytes);
  file_->read(metadataRegion->offset, table, static_cast<int64_t>(tableBytes));
  if (std::memcmp(table.data(), "metadata", 8) != 0) {
    throw DiskImportError(Kind::corrupt, "VHDX üst veri tablosu yok.");
  }
  const uint64_t itemCount = le16(table.data() + 10);
  // Five items, for example, need 32 + 32 * 5 = 192 bytes of table.
  if (itemCount >= 2048 || table.size() < 32 + 32 * itemCount) {
    throw DiskImportError(Kind::corrupt, "VHDX üst veri sayısı geçersiz.");
  }
  // The known items are a few bytes each; more than this of one is never looked at.
  constexpr uint64_t kItemBytes = 64;
  std::map<GUIDBytes, std::vector<uint8_t>> items;
  for (uint64_t i = 0; i < itemCount; ++i) {
    const uint8_t* e = table.data() + 32 + 32 * i;
    GUIDBytes guid = guidAt(e);
    // Both values are 32-bit but held in 64 bits, so their sum in the check below cannot wrap.
    const uint64_t offset = le32(e + 16);
    const uint64_t length = le32(e + 20);
    const bool required = le32(e + 24) & 4;
    if (offset + length > metadataRegion->length) {
      throw DiskImportError(Kind::corrupt, "VHDX üst veri girdisi taşıyor.");
    }
    // The physical sector size and page 83 items are recognised only so that their required flag
    // does not cause a refusal; their values are not used.
    const bool known = guid == fileParametersGUID() || guid == virtualDiskSizeGUID() ||
                       guid == logicalSectorSizeGUID() || guid == physicalSectorSizeGUID() ||
                       guid == page83GUID();
    if (!known && required) {
      throw DiskImportError(Kind::unsupported,
                            "VHDX bilinmeyen zorunlu üst veri içeriyor (fark diski olabilir).");
    }
    if (!known) continue;
    std::vector<uint8_t> bytes(std::min(length, kItemBytes));
    file_->read(metadataRegion->offset + offset, bytes, static_cast<int64_t>(bytes.size()));
    items[guid] = std::move(bytes);
  }

  // Gives a pointer into the map's own buffer, or null when the item is absent or too short for
  // the fields read from it. The pointers stay valid because items is not changed after this
  // point.
  auto item = [&](const GUIDBytes& guid, size_t minimum) -> const uint8_t* {
    auto found = items.find(guid);
    if (found == items.end() || found->second.size() < minimum) return nullptr;
    return found->second.data();
  };
  const uint8_t* fileParameters = item(fileParametersGUID(), 8);
  const uint8_t* diskSize = item(virtualDiskSizeGUID(), 8);
  const uint8_t* sectorSize = item(logicalSectorSizeGUID(), 4);
  if (!fileParameters || !diskSize || !sectorSize) {
    throw DiskImportError(Kind::corrupt, "VHDX zorunlu üst veri eksik.");
  }
  if (le32(fileParameters + 4) & 2) {
    throw DiskImportError(Kind::unsupported,
                          "Bu bir VHDX fark (differencing) diski; önce ebeveyniyle birleştirin.");
  }
  const uint32_t blockSize = le32(fileParameters);
  // Zero would pass the power-of-two test, but the lower bound rejects it. The accepted range is 1
  // MiB to 256 MiB.
  if ((blockSize & (blockSize - 1)) != 0 || blockSize < 1048576 || blockSize > 268435456) {
    throw DiskImportError(Kind::corrupt,
                          "VHDX blok boyutu geçersiz (" + std::to_string(blockSize) + ").");
  }
  const uint32_t logicalSectorSize = le32(sectorSize);
  if (logicalSectorSize != 512 && logicalSectorSize != 4096) {
    throw DiskImportError(Kind::corrupt,
                          "VHDX kesim boyutu geçersiz (" + std::to_string(logicalSectorSize) + ").");
  }
  const uint64_t virtualSize = le64(diskSize);
  if (virtualSize > kMaxVirtualSize) {
    throw DiskImportError(Kind::corrupt,
                          "VHDX disk boyutu geçersiz (" + std::to_string(virtualSize) + ").");
  }
  virtualSize_ = virtualSize;
  blockSize_ = blockSize;
  logicalSectorSize_ = logicalSectorSize;
  // Payload blocks covered by one sector-bitmap entry: 32 MiB blocks with 512-byte sectors give 4
  // GiB / 32 MiB = 128. The limits checked above keep the result at 16 or more, so dividing by it
  // is fine.
  chunkRatio_ = static_cast<int64_t>((uint64_t{8388608} * logicalSectorSize) / blockSize);

  const uint64_t dataBlocks = virtualSize / blockSize + (virtualSize % blockSize != 0);
  // Bitmap entries are counted only between payload entries, not after the last group. A 10 GiB
  // disk with 32 MiB blocks and a ratio of 128 has 320 blocks and 320 + 319 / 128 = 322 entries.
  // An empty disk is handled apart because dataBlocks - 1 would wrap.
  const uint64_t entries =
      dataBlocks > 0 ? dataBlocks + (dataBlocks - 1) / static_cast<uint64_t>(chunkRatio_) : 0;
  // A region longer than needed is accepted and its tail is not read. The 64 TiB limit keeps
  // entries * 8 far from overflowing.
  if (batRegion->length < entries * 8) {
    throw DiskImportError(Kind::corrupt, "VHDX BAT disk boyutuna yetmiyor.");
  }
  const auto batBytes = static_cast<int64_t>(entries * 8);
  file_->checkRange(batRegion->offset, batBytes);
  std::vector<uint8_t> raw(static_cast<size_t>(batBytes));
  file_->read(batRegion->offset, raw, batBytes);
  bat_.resize(entries);
  for (uint64_t i = 0; i < entries; ++i) bat_[i] = le64(raw.data() + i * 8);
}

// Returns false when the image stores no data for the block, leaving the buffer untouched. The
// buffer must hold a full block even for a shorter last one.
bool VHDXReader::readBlock(uint64_t index, std::span<uint8_t> into) {
  if (into.size() < static_cast<uint64_t>(blockSize_)) {
    throw std::invalid_argument("VHDX block buffer too small");
  }
  // After every chunkRatio payload entries the BAT holds one sector-bitmap entry.
  const uint64_t j = index + index / static_cast<uint64_t>(chunkRatio_);
  if (j >= bat_.size()) return false;
  const uint64_t entry = bat_[j];
  const unsigned state = entry & 7;
  switch (state) {
    // States 0 to 3 have no payload to read from the file, whatever offset the entry carries.
    case 0:
    case 1:
    case 2:
    case 3: return false;
    case 6: {
      // The low 20 bits hold the state and reserved bits; the rest is a file offset in whole MiB.
      // An entry of 0x500006 is state 6 at offset 0x500000.
      const uint64_t offset = entry & ~uint64_t{0xFFFFF};
      const uint64_t start = index * static_cast<uint64_t>(blockSize_);
      // The last block may be partial: on a 100 MiB disk with 32 MiB blocks, index 3 starts at 96
      // MiB and asks for 4 MiB. The last data block maps to the last table entry, so the index
      // after it is already turned away above; the subtraction relies on that.
      const auto count = static_cast<int64_t>(
          std::min<uint64_t>(virtualSize_ - start, static_cast<uint64_t>(blockSize_)));
      file_->readPadded(offset, into, count, "VHDX bloğu " + std::to_string(index));
      return true;
    }
    case 7:
      throw DiskImportError(Kind::unsupported, "VHDX kısmen var blok (fark diski) desteklenmiyor.");
    // States 4 and 5 end up here.
    default:
      throw DiskImportError(Kind::corrupt,
                            "VHDX BAT girdisi geçersiz (durum " + std::to_string(state) + ").");
  }
}

}  // namespace kelto
