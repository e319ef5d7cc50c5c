#pragma once
// The runner's settings of its former identity (the user-defaults domain "pivla") copied once
// into the current one at start.
#include <optional>
#include <string>

#include "platform/defaults/UserDefaults.h"

namespace pivla {

inline constexpr const char* legacyRunnerDomain = "pivla";

// Runs before anything reads user defaults. Nothing without a bundle identifier or when the
// runner still runs under the former one.
void migrateLegacyDefaults();
// The same for a given identifier and target; the number of settings copied, nothing when no
// migration ran.
std::optional<int> migrateLegacyDefaults(const std::optional<std::string>& bundleID, UserDefaults& target);

}  // namespace pivla
