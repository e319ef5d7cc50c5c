#pragma once
// Block-sparse encoding of a large memory region (for example video memory) inside a device's
// suspend payload: only blocks that are not entirely the fill byte are stored.
//   size u64 | block u32 | fill u8 | indices (u64 count, u32 each) | one blob per index
#include <cstdint>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"

namespace davoz {

struct SparseBlocks {
  // block must be at least 1, and the region must have at most 2^32 blocks so every index fits
  // its u32; otherwise std::invalid_argument (a caller's mistake, not a state problem).
  static void save(StateWriter& writer, const uint8_t* start, uint64_t size, uint32_t block,
                   uint8_t fill);
  // Reads the layout back into the region, which must be the size that was saved.
  static void restore(StateReader& reader, uint8_t* start, uint64_t size);
};

}  // namespace davoz
