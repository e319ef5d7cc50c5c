#pragma once
// Checks of the files a run boots from, made before any machine exists, so that a wrong path
// ends the run with a line naming the file and the reason instead of a silent guest.
#include <cstdint>
#include <optional>
#include <string>

namespace pivla {

// Why the file cannot be read as a boot file (missing, a folder, unreadable, empty); nothing
// when it can.
std::optional<std::string> unreadableReason(const std::string& path);

// Why the file is no firmware code image for a flash of `flashSize` bytes (also unreadable,
// larger than the flash, or all erased bytes); nothing when it may be one.
std::optional<std::string> firmwareProblem(const std::string& path, uint64_t flashSize);

// Why the file may not serve as the variable store saved at exit: it exists but is not a
// regular file of exactly `flashSize` bytes holding an EDK2 variable store. A missing file is
// fine: the flash starts erased and is saved there.
std::optional<std::string> varStoreProblem(const std::string& path, uint64_t flashSize);

}  // namespace pivla
