#include "vmm/snapshot/SparseBlocks.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

namespace davoz {
namespace {

bool allFill(const uint8_t* p, uint64_t n, uint8_t fill) {
  // Every byte equals the first when the block equals itself moved by one byte: one library
  // compare per block, as fast as a word loop here and far faster in the instrumented build.
  return n == 0 || (p[0] == fill && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

void SparseBlocks::save(StateWriter& writer, const uint8_t* start, uint64_t size, uint32_t block,
                        uint8_t fill) {
  if (block == 0) throw std::invalid_argument("SparseBlocks: block size 0");
  uint64_t blocks = size / block + (size % block != 0 ? 1 : 0);
  if (blocks > (uint64_t{1} << 32)) {
    throw std::invalid_argument("SparseBlocks: too many blocks for u32 indices");
  }
  writer.u64(size);
  writer.u32(block);
  writer.u8(fill);
  std::vector<uint32_t> indices;
  for (uint64_t offset = 0; offset < size; offset += block) {
    uint64_t len = size - offset < block ? size - offset : block;
    if (!allFill(start + offset, len, fill)) {
      indices.push_back(static_cast<uint32_t>(offset / block));
    }
  }
  writer.u32s(indices);
  for (uint32_t index : indices) {
    uint64_t offset = uint64_t{index} * block;
    uint64_t len = size - offset < block ? size - offset : block;
    writer.bytes({start + offset, static_cast<size_t>(len)});
  }
}

void SparseBlocks::restore(StateReader& reader, uint8_t* start, uint64_t size) {
  StateReader::expect(reader.u64(), size, "seyrek blok alanı boyutu");
  uint32_t block = reader.u32();
  uint8_t fill = reader.u8();
  if (block == 0) throw SuspendError::corrupt("seyrek blok boyutu 0");
  std::vector<uint32_t> indices = reader.u32s();
  // Every block is checked before the region is touched, so a refused restore leaves the
  // memory as it was. The blobs stay views into the reader's buffer.
  std::vector<std::span<const uint8_t>> blobs;
  blobs.reserve(indices.size());
  for (uint32_t index : indices) {
    auto blob = reader.take(static_cast<int64_t>(reader.count(1)));
    // Both factors are below 2^32, so the product fits in 64 bits.
    uint64_t offset = uint64_t{index} * block;
    if (offset >= size || blob.size() != std::min<uint64_t>(size - offset, block)) {
      throw SuspendError::corrupt("seyrek blok " + std::to_string(index));
    }
    blobs.push_back(blob);
  }
  if (size > 0) std::memset(start, fill, size);
  for (size_t i = 0; i < indices.size(); ++i) {
    std::memcpy(start + uint64_t{indices[i]} * block, blobs[i].data(), blobs[i].size());
  }
}

}  // namespace davoz
