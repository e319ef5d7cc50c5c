#include "vmm/machine/MMIORouteTable.h"

#include <algorithm>

namespace davoz {

std::optional<MMIORouteTable> MMIORouteTable::build(
    const std::vector<std::shared_ptr<MMIODevice>>& list) {
  struct Window {
    uint64_t base;
    uint64_t size;
    std::shared_ptr<MMIODevice> dev;
  };
  std::vector<Window> sorted;
  sorted.reserve(list.size());
  for (const auto& dev : list) sorted.push_back({dev->base(), dev->size(), dev});
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Window& a, const Window& b) { return a.base < b.base; });
  MMIORouteTable table;
  for (auto& w : sorted) {
    if (!table.ends.empty() && w.base < table.ends.back()) return std::nullopt;
    uint64_t end = w.base + w.size;
    if (end < w.base) end = UINT64_MAX;
    table.starts.push_back(w.base);
    table.ends.push_back(end);
    table.devs.push_back(std::move(w.dev));
  }
  return table;
}

}  // namespace davoz
