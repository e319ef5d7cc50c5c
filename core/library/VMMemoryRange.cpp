/*
 * Derives the allowed guest memory from the host's physical memory, explains refused sizes and
 * lists those to offer.
 */
#include "core/library/VMMemoryRange.h"

#include <unistd.h>

#include <algorithm>
#include <set>

namespace kelto {

VMMemoryRange VMMemoryRange::forHost(int64_t hostMemoryMB) {
  VMMemoryRange range;
  // Dividing before multiplying rounds half the memory down to whole GiB: 18000 / 2048 is 8,
  // giving 8192. A negative or unknown (0) host size ends at 2048.
  range.maxMB = std::max<int64_t>(2048, (std::max<int64_t>(hostMemoryMB, 0) / 2048) * 1024);
  return range;
}

VMMemoryRange VMMemoryRange::current() { return forHost(hostPhysicalMemoryMB()); }

std::optional<std::string> VMMemoryRange::error(int64_t mb) const {
  if (mb < minMB) return "Bellek en az " + std::to_string(minMB) + " MB olmalı.";
  if (mb > maxMB) return "Bu Mac için en çok " + std::to_string(maxMB / 1024) + " GB verilebilir.";
  return std::nullopt;
}

std::vector<int64_t> VMMemoryRange::choices(int64_t current) const {
  // The set sorts the sizes and removes duplicates, for instance when maxMB is itself 8192.
  std::set<int64_t> sizes{current, maxMB};
  for (int64_t v : {2048, 4096, 6144, 8192, 12288, 16384, 24576, 32768})
    if (v >= minMB && v <= maxMB) sizes.insert(v);
  return {sizes.begin(), sizes.end()};
}

int64_t hostPhysicalMemoryMB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<int64_t>((static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)) >> 20);
}

}  // namespace kelto
