#pragma once
// Clone warm-up: the first write into a disk file that shares its blocks with a clone can stall
// for seconds, so the runner makes that write itself, with a write that changes nothing, right
// after a disk device opens its image and before the guest runs.
#include <map>
#include <optional>
#include <string>

namespace davoz {

namespace CloneWarmup {

// False exactly when "HV_DISK_WARMUP" is "0".
bool enabled(const std::map<std::string, std::string>& env);

// Rewrites up to `length` bytes at the head of the file with their own content under the file's
// exclusive advisory lock (waiting for it) and restores the file's access and modification
// times. Returns the seconds it took, lock wait included, or nothing when nothing was rewritten.
std::optional<double> touch(int fd, long length);

// The line written to standard error for a warming write of `seconds`; nothing when it was not
// slower than one second.
std::optional<std::string> slowWriteLine(double seconds, const std::string& path);

// Warms a disk image a device has just opened. Does nothing for a read-only image or when
// warming is off (`warming`, from the configuration the device was built with); never fails.
void warm(int fd, const std::string& path, bool readOnly, bool warming);

}  // namespace CloneWarmup

}  // namespace davoz
