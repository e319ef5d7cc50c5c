#pragma once
// A vCPU's private, sorted copy of the device windows, searched by bisection without a lock.
// The machine's locked device list stays the reference; the table is rebuilt from it when the
// list length changes (devices are only ever appended) or when a device that publishes the
// windows inside its own (MMIORoutePublisher) changed them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz {

// A device whose window holds the windows of other handlers (a PCI memory window holds the
// decoding BARs). The table routes straight to those; what they leave of the window stays the
// publisher's.
class MMIORoutePublisher {
 public:
  virtual ~MMIORoutePublisher() = default;
  // Moves on (with release order) whenever publishedRoutes() may answer differently. A table
  // keeps a reference and compares it before every lookup.
  virtual std::shared_ptr<const std::atomic<uint64_t>> routesGeneration() const = 0;
  // Handlers whose base and size are their own windows. Called with the machine's device lock
  // held; may take the publisher's own lock.
  virtual std::vector<std::shared_ptr<MMIODevice>> publishedRoutes() const = 0;
};

struct MMIORouteTable {
  std::vector<uint64_t> starts;  // ascending window bases
  std::vector<uint64_t> ends;    // exclusive ends, saturated at 2^64 - 1
  // The base offsets are taken from: the device's own, also where a publisher's window is cut
  // around the windows it published.
  std::vector<uint64_t> bases;
  std::vector<std::shared_ptr<MMIODevice>> devs;
  // The attached device each window belongs to: a publisher for the windows it published, so
  // that an access is counted against the device the guest's map shows whichever way it went.
  std::vector<MMIODevice*> owners;
  struct Watch {
    std::shared_ptr<const std::atomic<uint64_t>> generation;
    uint64_t seen;
  };
  std::vector<Watch> watched;  // one per publisher's generation
  mutable size_t last = 0;  // index of the window found last (the table is one vCPU's own)

  // Nothing when two windows of the list overlap. A publisher's routes that do not lie wholly
  // inside its window are left to it, and so are all of them when two overlap: the publisher
  // sorts those out itself. Called with the machine's device lock held.
  static std::optional<MMIORouteTable> build(const std::vector<std::shared_ptr<MMIODevice>>& list);

  // Whether a publisher changed its routes since the build. No lock: one acquire load each.
  bool stale() const {
    for (const auto& w : watched) {
      if (w.generation->load(std::memory_order_acquire) != w.seen) return true;
    }
    return false;
  }

  // The device whose window holds the address, or null; with the address's offset in the
  // device's window and the attached device that window belongs to. No lock, no allocation and
  // no reference count traffic: the table keeps the devices alive (the owners are on the
  // machine's list, which never drops one).
  MMIODevice* find(uint64_t address, uint64_t* offset = nullptr, MMIODevice** owner = nullptr) const {
    // Accesses come in runs to one device (a queue notification, a status poll): the window of
    // the last hit is tried first. Unsigned differences: below the start wraps to a large value.
    if (last < starts.size() && address - starts[last] < ends[last] - starts[last]) {
      if (offset) *offset = address - bases[last];
      if (owner) *owner = owners[last];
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
    if (offset) *offset = address - bases[i];
    if (owner) *owner = owners[i];
    return devs[i].get();
  }
};

}  // namespace davoz
