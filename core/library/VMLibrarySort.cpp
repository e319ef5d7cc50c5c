/*
 * Orders VM bundles for display and finds the file times that an order by last use can be built
 * on. sorted copies its input, picks one comparator for the requested order and settles ties by
 * name, then by url. State and last use come from the caller's callbacks, which run inside the
 * comparisons, so their answers for a bundle must not change during a sort.
 */
#include "core/library/VMLibrarySort.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/library/LibraryText.h"

namespace kelto {

namespace VMSortOrders {

std::string rawValue(VMSortOrder order) {
  switch (order) {
    case VMSortOrder::name: return "name";
    case VMSortOrder::state: return "state";
    case VMSortOrder::lastUsed: return "lastUsed";
  }
  return "name";
}

std::optional<VMSortOrder> fromRawValue(std::string_view raw) {
  // Matching against rawValue keeps both directions in step; it is exact, so "lastused" gives
  // nothing.
  for (auto order : allCases)
    if (rawValue(order) == raw) return order;
  return std::nullopt;
}

std::string title(VMSortOrder order) {
  switch (order) {
    case VMSortOrder::name: return "Ada Göre";
    case VMSortOrder::state: return "Duruma Göre";
    case VMSortOrder::lastUsed: return "Son Kullanıma Göre";
  }
  return "Ada Göre";
}

}  // namespace VMSortOrders

namespace VMLibrarySort {

// Lower ranks come first. States sharing a rank, such as running and external, are then ordered by
// name.
int stateRank(RunnerProcessState state) {
  switch (state) {
    case RunnerProcessState::running:
    case RunnerProcessState::external: return 0;
    case RunnerProcessState::paused: return 1;
    case RunnerProcessState::shuttingDown:
    case RunnerProcessState::restarting: return 2;
    case RunnerProcessState::stopped: return 3;
  }
  return 3;
}

std::vector<VMBundle> sorted(const std::vector<VMBundle>& bundles, VMSortOrder order,
                             const std::function<RunnerProcessState(const VMBundle&)>& state,
                             const std::function<std::optional<VMBundle::Time>(const VMBundle&)>& lastUsed) {
  std::vector<VMBundle> result = bundles;
  if (result.size() < 2) return result;
  text::StandardOrder names;
  auto byName = [&](const VMBundle& a, const VMBundle& b) {
    int c = names.compare(a.config.name, b.config.name);
    if (c != 0) return c < 0;
    // std::sort is not stable, so equal names need this second key for a repeatable order.
    return a.url < b.url;
  };
  std::function<bool(const VMBundle&, const VMBundle&)> before = byName;
  if (order == VMSortOrder::state) {
    before = [&](const VMBundle& a, const VMBundle& b) {
      int ra = stateRank(state(a)), rb = stateRank(state(b));
      return ra != rb ? ra < rb : byName(a, b);
    };
  } else if (order == VMSortOrder::lastUsed) {
    before = [&](const VMBundle& a, const VMBundle& b) {
      auto ta = lastUsed(a), tb = lastUsed(b);
      // The latest use comes first, bundles with no known time go last, and equal or doubly
      // missing times fall back to the name.
      if (ta && tb && *ta != *tb) return *ta > *tb;
      if (ta.has_value() != tb.has_value()) return ta.has_value();
      return byName(a, b);
    };
  }
  std::sort(result.begin(), result.end(), before);
  return result;
}

std::optional<VMBundle::Time> lastUsedDate(const VMBundle& bundle) {
  std::optional<VMBundle::Time> latest;
  for (const auto& path : {bundle.logURL(), bundle.previewURL()}) {
    struct stat st {};
    // A file that cannot be examined is skipped, so the other one alone can supply the time.
    if (::stat(path.c_str(), &st) != 0) continue;
    VMBundle::Time t{std::chrono::duration_cast<VMBundle::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (!latest || t > *latest) latest = t;
  }
  return latest;
}

}  // namespace VMLibrarySort
}  // namespace kelto
