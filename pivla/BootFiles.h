#pragma once
// Checks of the files a run boots from, made before any machine exists, so that a wrong path
// ends the run with a line naming the file and the reason instead of a silent guest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vmm/machine/HostPages.h"

namespace pivla {

// Why the file cannot be read as a boot file (missing, a folder, unreadable, empty); nothing
// when it can.
std::optional<std::string> unreadableReason(const std::string& path);

// Why the file is no firmware code image for a flash of `flashSize` bytes (also unreadable,
// larger than the flash, or all erased bytes); nothing when it may be one. With `image`, the code
// flash the check read the file into (the image in erased flash) is handed over there, so the
// boot need not read the file again.
std::optional<std::string> firmwareProblem(const std::string& path, uint64_t flashSize,
                                           std::shared_ptr<davoz::HostPages>* image = nullptr);

// Why the file may not serve as the variable store saved at exit: it exists but is not a
// regular file of exactly `flashSize` bytes holding an EDK2 variable store. A missing file is
// fine: the flash starts erased and is saved there. With `image`, the store in the flash's pages (nothing
// for a missing file) is handed over there.
std::optional<std::string> varStoreProblem(const std::string& path, uint64_t flashSize,
                                           std::shared_ptr<davoz::HostPages>* image = nullptr);

// Takes the variable store's lock for the run, as a disk device locks its image, so that two
// runners never save their NVRAM into one store. Returns why it cannot be held (another VM holds
// it, or the file does not open); on success `held` keeps the lock until it is released. The
// store is saved by a rename only as the runner ends, so the lock on the file it opened holds
// for as long as anything may still write it. A store not made yet (a new VM's first run) is
// locked through "<path>.lock" beside it, which stays.
std::optional<std::string> holdVarStore(const std::string& path, std::shared_ptr<void>* held);

}  // namespace pivla
