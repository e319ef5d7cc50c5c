#pragma once
// A foreign disk format read block by block. Block i covers the guest bytes from
// i * blockSize() up to min((i + 1) * blockSize(), virtualSize()).
#include <cstdint>
#include <span>

namespace kelto {

class BlockReader {
 public:
  virtual ~BlockReader() = default;
  virtual uint64_t virtualSize() const = 0;
  // Never 0.
  virtual int64_t blockSize() const = 0;
  // The buffer holds at least blockSize() bytes. False: the block holds no data in the source
  // and the buffer is untouched. True: the buffer's first bytes, as many as the block covers,
  // hold the block. Throws DiskImportError.
  virtual bool readBlock(uint64_t index, std::span<uint8_t> into) = 0;
};

}  // namespace kelto
