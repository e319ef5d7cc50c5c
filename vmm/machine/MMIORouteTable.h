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

  // Nothing when two windows overlap. Called with the machine's device lock held.
  static std::optional<MMIORouteTable> build(const std::vector<std::shared_ptr<MMIODevice>>& list);

  // The device whose window holds the address, or null. No lock, no allocation and no reference
  // count traffic: the table keeps the devices alive.
  MMIODevice* find(uint64_t address) const {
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
    return address < ends[i] ? devs[i].get() : nullptr;
  }
};

}  // namespace davoz
