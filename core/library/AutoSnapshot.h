#pragma once
// Automatic snapshots of a running VM: when one is due, which old ones go, and the
// crash-consistent take that freezes the runner process (SIGSTOP) while the disk and variable
// store are flushed and cloned, and thaws it (SIGCONT) whatever the outcome.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/library/VMBundle.h"
#include "core/library/VMSnapshot.h"

namespace kelto {

struct AutomaticSnapshotResult {
  VMSnapshot taken;
  std::vector<VMSnapshot> pruned;  // in the order they were deleted

  bool operator==(const AutomaticSnapshotResult&) const = default;
};

namespace AutoSnapshotPolicy {

inline constexpr double minimumUptime = 300;

bool isDue(int64_t hours, std::optional<SnapshotTime> lastAuto, SnapshotTime runningSince, SnapshotTime now);
// The automatic snapshots past the newest `keep` (a negative keep counts as 0), greatest name first.
std::vector<VMSnapshot> toPrune(const std::vector<VMSnapshot>& snapshots, int64_t keep);

}  // namespace AutoSnapshotPolicy

namespace snapshotrules {

// The snapshots that `matches` picks, past the first `keep` of them by descending name.
template <typename Matches>
std::vector<VMSnapshot> pastTheNewest(const std::vector<VMSnapshot>& snapshots, int64_t keep, Matches matches) {
  std::vector<VMSnapshot> picked;
  for (const auto& s : snapshots)
    if (matches(s)) picked.push_back(s);
  std::stable_sort(picked.begin(), picked.end(), [](const VMSnapshot& a, const VMSnapshot& b) { return a.name > b.name; });
  size_t skip = static_cast<size_t>(std::max<int64_t>(keep, 0));
  if (skip >= picked.size()) return {};
  return {picked.begin() + static_cast<std::ptrdiff_t>(skip), picked.end()};
}

// The latest date among the snapshots that `matches` picks.
template <typename Matches>
std::optional<SnapshotTime> latestDate(const std::vector<VMSnapshot>& snapshots, Matches matches) {
  std::optional<SnapshotTime> latest;
  for (const auto& s : snapshots) {
    if (!matches(s)) continue;
    auto date = s.date();
    if (date && (!latest || *date > *latest)) latest = date;
  }
  return latest;
}

}  // namespace snapshotrules
}  // namespace kelto

