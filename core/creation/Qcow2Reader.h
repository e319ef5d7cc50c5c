#pragma once
// Reads the active state of a qcow2 image (versions 2 and 3): header, L1/L2 cluster map,
// standard, zero and deflate-compressed clusters. Everything that would need more (backing
// file, encryption, external data file, extended L2 entries, zstd) is refused at creation.
// Internal snapshots and refcounts are never looked at. One reader serves one conversion on one
// thread: readBlock changes the L2 cache and the scratch buffer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/creation/BlockReader.h"
#include "core/creation/SourceFile.h"

struct z_stream_s;

namespace kelto {

class Qcow2Reader final : public BlockReader {
 public:
  // Checks the header and reads the L1 table; throws DiskImportError.
  explicit Qcow2Reader(std::shared_ptr<SourceFile> file);
  ~Qcow2Reader() override;

  uint64_t virtualSize() const override { return virtualSize_; }
  int64_t blockSize() const override { return int64_t{1} << clusterBits_; }
  int64_t clusterBits() const { return clusterBits_; }
  bool readBlock(uint64_t index, std::span<uint8_t> into) override;

 private:
  bool readCompressed(uint64_t index, uint64_t entry, std::span<uint8_t> into);

  std::shared_ptr<SourceFile> file_;
  uint64_t virtualSize_ = 0;
  int64_t clusterBits_ = 16;
  std::vector<uint64_t> l1_;
  uint64_t l2CacheOffset_ = 0;
  std::optional<std::vector<uint64_t>> l2Cache_;
  std::vector<uint8_t> l2Bytes_;
  std::vector<uint8_t> compressedBuf_;
  std::unique_ptr<z_stream_s> inflater_;
};

}  // namespace kelto
