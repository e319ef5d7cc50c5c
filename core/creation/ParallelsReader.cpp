/*
 * Maps the blocks of an expandable Parallels disk to places in its data file. The constructor
 * validates the header and loads the whole allocation table, and readBlock then needs one table
 * lookup and one file read per block. Header figures are bounded before they are used in
 * arithmetic or to size a buffer.
 */
#include "core/creation/ParallelsReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/creation/DiskImageBytes.h"
#include "core/creation/DiskImportError.h"

namespace kelto {

namespace {

using Kind = DiskImportError::Kind;
using diskbytes::le32;
using diskbytes::le64;

constexpr uint32_t kInUseMarker = 0x746F6E59;
// 2^37 sectors of 512 bytes are 64 TiB, so the byte size computed from an accepted count cannot
// overflow.
constexpr uint64_t kMaxSectors = uint64_t{1} << 37;

}  // namespace

ParallelsReader::ParallelsReader(std::shared_ptr<SourceFile> file) : file_(std::move(file)) {
  uint8_t header[64];
  file_->read(0, header, sizeof header);
  const bool extended = std::memcmp(header, "WithouFreSpacExt", 16) == 0;

  const uint32_t version = le32(header + 16);
  if (version != 2) {
    throw DiskImportError(Kind::unsupported,
                          "Parallels disk sürümü " + std::to_string(version) + " desteklenmiyor.");
  }
  const uint32_t sectorsPerCluster = le32(header + 28);
  // Zero would make the block count in readBlock divide by zero; the upper bound is a 64 MiB
  // cluster.
  if (sectorsPerCluster < 1 || sectorsPerCluster > 131072) {
    throw DiskImportError(Kind::corrupt, "Parallels küme boyutu geçersiz.");
  }
  clusterSize_ = int64_t{sectorsPerCluster} * 512;
  // The classic variant only ever had a 32-bit sector count.
  const uint64_t totalSectors = extended ? le64(header + 36) : le32(header + 36);
  if (totalSectors > kMaxSectors) throw DiskImportError(Kind::corrupt, "Parallels disk boyutu geçersiz.");
  virtualSize_ = totalSectors * 512;
  if (le32(header + 44) == kInUseMarker) {
    throw DiskImportError(Kind::unsupported,
                          "Parallels diski hâlâ açık ya da düzgün kapatılmamış görünüyor. "
                          "Parallels'ta VM'i kapatıp yeniden deneyin.");
  }
  const uint64_t entries = le32(header + 32);
  // Every block needs an entry: 10 GiB in 1 MiB clusters takes 10240. The product stays below
  // 2^58.
  if (entries * static_cast<uint64_t>(clusterSize_) < virtualSize_) {
    throw DiskImportError(Kind::corrupt, "Parallels BAT disk boyutuna yetmiyor.");
  }
  // With 2048 sectors per cluster, the 1 MiB position is entry 1 in the extended variant and entry
  // 2048 in the classic one.
  multiplier_ = extended ? sectorsPerCluster : 1;

  const auto batBytes = static_cast<int64_t>(entries * 4);
  // Checked before the allocation, because the entry count comes from the image and could ask for
  // almost 16 GiB.
  file_->checkRange(64, batBytes);
  std::vector<uint8_t> raw(static_cast<size_t>(batBytes));
  file_->read(64, raw, batBytes);
  bat_.resize(entries);
  for (uint64_t i = 0; i < entries; ++i) bat_[i] = le32(raw.data() + i * 4);
}

bool ParallelsReader::readBlock(uint64_t index, std::span<uint8_t> into) {
  if (into.size() < static_cast<uint64_t>(clusterSize_)) {
    throw std::invalid_argument("Parallels block buffer too small");
  }
  const auto clusterSize = static_cast<uint64_t>(clusterSize_);
  // BAT entries beyond the disk exist in some files; they are never read.
  if (index >= bat_.size() || index >= virtualSize_ / clusterSize + (virtualSize_ % clusterSize != 0)) {
    return false;
  }
  const uint32_t entry = bat_[index];
  // Zero marks a cluster that was never allocated; the buffer is left untouched.
  if (entry == 0) return false;
  const uint64_t offset = uint64_t{entry} * multiplier_ * 512;
  // The last block may be partial: a 2.5 MiB disk with 1 MiB clusters reads 512 KiB for block 2
  // and leaves the rest of the buffer as it was.
  const auto count = static_cast<int64_t>(std::min(virtualSize_ - index * clusterSize, clusterSize));
  file_->readPadded(offset, into, count, "Parallels kümesi (blok " + std::to_string(index) + ")");
  return true;
}

}  // namespace kelto
