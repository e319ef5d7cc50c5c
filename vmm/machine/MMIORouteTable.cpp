/*
 * Flattens the attached devices into sorted, disjoint address rows that a vCPU can bisect. build
 * sorts the windows, gives up on an overlap, and copies ordinary devices as one row each. A
 * publisher's window is split around the routes it reports, and its generation is remembered so
 * that stale() can notice later changes.
 */
#include "vmm/machine/MMIORouteTable.h"

#include <algorithm>

namespace davoz {

namespace {

struct Window {
  uint64_t base;
  uint64_t end;
  std::shared_ptr<MMIODevice> dev;
};

// Without saturation a window running past 2^64 would get a small end and slip through the overlap
// check.
uint64_t endOf(uint64_t base, uint64_t size) {
  uint64_t end = base + size;
  return end < base ? UINT64_MAX : end;
}

// The publisher's routes that the table may take: wholly inside [base, end), none overlapping
// another; sorted.
std::vector<Window> routesInside(const MMIORoutePublisher& publisher, uint64_t base, uint64_t end) {
  std::vector<Window> inside;
  for (auto& dev : publisher.publishedRoutes()) {
    uint64_t b = dev->base(), size = dev->size();
    // b + size < b catches a wrapped end, which could otherwise pass the upper bound test.
    if (size == 0 || b + size < b || b < base || b + size > end) continue;
    inside.push_back({b, b + size, std::move(dev)});
  }
  std::stable_sort(inside.begin(), inside.end(),
                   [](const Window& a, const Window& b) { return a.base < b.base; });
  for (size_t i = 1; i < inside.size(); ++i) {
    if (inside[i].base < inside[i - 1].end) return {};
  }
  return inside;
}

}  // namespace

std::optional<MMIORouteTable> MMIORouteTable::build(
    const std::vector<std::shared_ptr<MMIODevice>>& list) {
  std::vector<Window> sorted;
  sorted.reserve(list.size());
  for (const auto& dev : list) sorted.push_back({dev->base(), endOf(dev->base(), dev->size()), dev});
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Window& a, const Window& b) { return a.base < b.base; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    // Ends are exclusive, so windows that merely touch are accepted.
    if (sorted[i].base < sorted[i - 1].end) return std::nullopt;
  }
  MMIORouteTable table;
  auto add = [&](uint64_t start, uint64_t end, uint64_t base, const std::shared_ptr<MMIODevice>& dev,
                 MMIODevice* owner) {
    table.starts.push_back(start);
    table.ends.push_back(end);
    table.bases.push_back(base);
    table.devs.push_back(dev);
    table.owners.push_back(owner);
  };
  for (auto& w : sorted) {
    auto* publisher = dynamic_cast<const MMIORoutePublisher*>(w.dev.get());
    if (!publisher) {
      add(w.base, w.end, w.base, w.dev, w.dev.get());
      continue;
    }
    // The generation is read before the routes, so a change while they are taken shows as stale.
    auto generation = publisher->routesGeneration();
    // Publishers sharing one counter get one watch, which keeps the value seen first; a change
    // between their two reads therefore still shows as stale.
    auto known = std::find_if(table.watched.begin(), table.watched.end(),
                              [&](const Watch& x) { return x.generation == generation; });
    if (known == table.watched.end()) {
      table.watched.push_back({generation, generation->load(std::memory_order_acquire)});
    }
    // cursor is the first address not yet covered. A window 0x1000 to 0x5000 with a route 0x2000
    // to 0x3000 becomes three rows; the last starts at 0x3000 but keeps base 0x1000, so address
    // 0x3004 reaches the publisher as offset 0x2004.
    uint64_t cursor = w.base;
    for (auto& r : routesInside(*publisher, w.base, w.end)) {
      if (r.base > cursor) add(cursor, r.base, w.base, w.dev, w.dev.get());
      add(r.base, r.end, r.base, r.dev, w.dev.get());
      cursor = r.end;
    }
    if (cursor < w.end) add(cursor, w.end, w.base, w.dev, w.dev.get());
  }
  return table;
}

}  // namespace davoz
