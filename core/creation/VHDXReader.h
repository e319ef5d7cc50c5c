#pragma once
// Reads fixed and dynamic VHDX (version 1) disks: both headers with their CRC-32C, the region
// table, the metadata table with its five standard items, and the block allocation table.
// Differencing disks, disks whose log still needs replaying, partially present blocks and
// unknown required regions or metadata are refused.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/creation/BlockReader.h"
#include "core/creation/SourceFile.h"

namespace kelto {

class VHDXReader final : public BlockReader {
 public:
  // Checks the structures and reads the BAT; throws DiskImportError.
  explicit VHDXReader(std::shared_ptr<SourceFile> file);

  uint64_t virtualSize() const override { return virtualSize_; }
  int64_t blockSize() const override { return blockSize_; }
  int64_t logicalSectorSize() const { return logicalSectorSize_; }
  int64_t chunkRatio() const { return chunkRatio_; }
  bool readBlock(uint64_t index, std::span<uint8_t> into) override;

 private:
  std::shared_ptr<SourceFile> file_;
  uint64_t virtualSize_ = 0;
  int64_t blockSize_ = 0;
  int64_t logicalSectorSize_ = 0;
  std::vector<uint64_t> bat_;  // payload and sector-bitmap entries interleaved as stored
  int64_t chunkRatio_ = 1;
};

}  // namespace kelto
