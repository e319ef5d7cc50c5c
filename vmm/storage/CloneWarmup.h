#pragma once
// Clone warm-up: the first write into a disk file that shares its blocks with a clone can stall
// for seconds, so that write is made early with a write that changes nothing: by the runner
// right after a disk device opens its image and before the guest runs, and in the background by
// the application right after it has made clones.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace davoz {

namespace CloneWarmup {

// Rewrites up to `length` bytes at the head of the file with their own content under the file's
// exclusive advisory lock (waiting for it) and restores the file's access and modification
// times. Returns the seconds it took, lock wait included, or nothing when nothing was rewritten.
std::optional<double> touch(int fd, long length);

// The line written to standard error for a warming write of `seconds`; nothing when it was not
// slower than one second.
std::optional<std::string> slowWriteLine(double seconds, const std::string& path);

// The outcome of a background warm-up of one file.
struct Result {
  enum class Kind { warmed, busy, small, failed };
  Kind kind = Kind::failed;
  double seconds = 0;  // warmed only
  static Result warmed(double s) { return {Kind::warmed, s}; }
  static Result of(Kind k) { return {k, 0}; }
  bool operator==(const Result& other) const {
    return kind == other.kind && (kind != Kind::warmed || seconds == other.seconds);
  }
};

// Smaller files are not warmed in the background.
constexpr int64_t defaultMinBytes = 64 * 1024 * 1024;

// Grows the file by 4096 bytes and shrinks it back, which touches no existing byte, under its
// exclusive advisory lock taken without waiting (`busy` when another holder has it), and
// restores its times. `small` below one byte or `minBytes`; `failed` when it is not a regular
// file or a length change failed.
Result extendTouch(int fd, int64_t minBytes);

// Opens the path read-write and extend-touches it; `failed` when it cannot be opened.
Result warmFile(const std::string& path, int64_t minBytes);

// The line written for a background warm-up of `seconds`; nothing unless slower than a second.
std::optional<std::string> backgroundLine(double seconds, const std::string& path);

using Results = std::map<std::string, Result>;

// Hands one work item to a background queue.
using Submit = std::function<void(std::function<void()>)>;

// Warms the files one after another in one work item given to `submit`, counted in the
// process's background group until `completion` (on the queue's thread) has run. Warming off
// (`warming`, StorageSettings::cloneWarmup), or no paths: the completion runs at once on the
// caller's thread with no results.
void warmInBackground(const std::vector<std::string>& paths, bool warming, int64_t minBytes,
                      const Submit& submit, std::function<void(const Results&)> completion);

// The process's own utility-class queue for warm-ups, which lives until the process ends: a
// command-line tool may exit while a warm-up still runs, and the work touches nothing that exit
// tears down.
Submit utilityQueue();

// Waits up to `timeout` seconds for every background warm-up of the process; true when all
// finished in time (at once when none runs).
bool waitForBackground(double timeout);

// Warms a disk image a device has just opened. Does nothing for a read-only image or when
// warming is off (`warming`, from the configuration the device was built with); never fails.
void warm(int fd, const std::string& path, bool readOnly, bool warming);

}  // namespace CloneWarmup

}  // namespace davoz
