#pragma once
// Reads the data file (".hds") of a Parallels expandable disk, version 2, in the classic
// ("WithoutFreeSpace", BAT in 512-byte sectors) and extended ("WithouFreSpacExt", BAT in whole
// clusters) variants. One block per cluster. A disk still open in Parallels is refused.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/creation/BlockReader.h"
#include "core/creation/SourceFile.h"

namespace kelto {

class ParallelsReader final : public BlockReader {
 public:
  // Checks the header and reads the BAT; throws DiskImportError.
  explicit ParallelsReader(std::shared_ptr<SourceFile> file);

  uint64_t virtualSize() const override { return virtualSize_; }
  int64_t blockSize() const override { return clusterSize_; }
  bool readBlock(uint64_t index, std::span<uint8_t> into) override;

 private:
  std::shared_ptr<SourceFile> file_;
  uint64_t virtualSize_ = 0;
  int64_t clusterSize_ = 0;
  std::vector<uint32_t> bat_;
  uint64_t multiplier_ = 1;  // 512-byte units per BAT unit
};

}  // namespace kelto
