#pragma once
// The orders of the control center's VM list: by name (the Finder's order, then the folder
// path), by runner state, or by last use. The caller supplies each bundle's state and last use.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/RunnerProcessState.h"
#include "core/library/VMBundle.h"

namespace kelto {

enum class VMSortOrder { name, state, lastUsed };

namespace VMSortOrders {

inline constexpr std::array<VMSortOrder, 3> allCases = {VMSortOrder::name, VMSortOrder::state, VMSortOrder::lastUsed};
std::string rawValue(VMSortOrder order);
std::optional<VMSortOrder> fromRawValue(std::string_view raw);
std::string title(VMSortOrder order);

}  // namespace VMSortOrders

namespace VMLibrarySort {

int stateRank(RunnerProcessState state);
std::vector<VMBundle> sorted(const std::vector<VMBundle>& bundles, VMSortOrder order,
                             const std::function<RunnerProcessState(const VMBundle&)>& state,
                             const std::function<std::optional<VMBundle::Time>(const VMBundle&)>& lastUsed);
// The later modification time of "pivla.log" and "preview.png"; nothing when neither exists.
std::optional<VMBundle::Time> lastUsedDate(const VMBundle& bundle);

}  // namespace VMLibrarySort
}  // namespace kelto
