#pragma once
// A vCPU's private, sorted copy of the device windows, searched by bisection without a lock.
// The machine's locked device list stays the reference; the table is rebuilt from it when the
// list length changes (devices are only ever appended).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz {

struct MMIORouteTable {
  std::vector<uint64_t> starts;  // ascending window bases
  std::vector<uint64_t> ends;    // exclusive ends, saturated at 2^64 - 1
  std::vector<std::shared_ptr<MMIODevice>> devs;
  mutable size_t last = 0;  // index of the window found last (the table is one vCPU's own)

  // Nothing when two windows overlap. Called with the machine's device lock held.
  static std::optional<MMIORouteTable> build(const std::vector<std::shared_ptr<MMIODevice>>& list);

  // The device whose window holds the address, or null; with the address's offset in the window
  // (devices keep their base, so the table's copy is theirs). No lock, no allocation and no
  // reference count traffic: the table keeps the devices alive.
  MMIODevice* find(uint64_t address, uint64_t* offset = nullptr) const {
    // Accesses come in runs to one device (a queue notification, a status poll): the window of
    // the last hit is tried first. Unsigned differences: below the start wraps to a large value.
    if (last < starts.size() && address - starts[last] < ends[last] - starts[last]) {
      if (offset) *offset = address - starts[last];
      return devs[last].get();
    }
    size_t lo = 0, hi = starts.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (starts[mid] > address) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo == 0) return nullptr;
    size_t i = lo - 1;
    if (address >= ends[i]) return nullptr;
    last = i;
    if (offset) *offset = address - starts[i];
    return devs[i].get();
  }
};

}  // namespace davoz
