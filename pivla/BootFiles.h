#pragma once
// Checks of the files a run boots from, made before any machine exists, so that a wrong path
// ends the run with a line naming the file and the reason instead of a silent guest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pivla {

// Why the file cannot be read as a boot file (missing, a folder, unreadable, empty); nothing
// when it can.
std::optional<std::string> unreadableReason(const std::string& path);

// Why the file is no firmware code image for a flash of `flashSize` bytes (also unreadable,
// larger than the flash, or all erased bytes); nothing when it may be one. With `image`, the bytes
// read for the check are handed over there, so the boot need not read the file again.
std::optional<std::string> firmwareProblem(const std::string& path, uint64_t flashSize,
                                           std::vector<uint8_t>* image = nullptr);

// Why the file may not serve as the variable store saved at exit: it exists but is not a
// regular file of exactly `flashSize` bytes holding an EDK2 variable store. A missing file is
// fine: the flash starts erased and is saved there. With `image`, the store's bytes (nothing for a
// missing file) are handed over there.
std::optional<std::string> varStoreProblem(const std::string& path, uint64_t flashSize,
                                           std::optional<std::vector<uint8_t>>* image = nullptr);

}  // namespace pivla
