/*
 * Decides when a running VM is due for an automatic snapshot, takes it while the runner is
 * stopped, and then deletes the older automatic ones past the number to keep. The new snapshot is
 * taken before pruning starts, so a failed take throws and deletes nothing.
 */
#include "core/library/AutoSnapshot.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kelto {

namespace AutoSnapshotPolicy {

bool isDue(int64_t hours, std::optional<SnapshotTime> lastAuto, SnapshotTime runningSince, SnapshotTime now) {
  using Seconds = std::chrono::duration<double>;
  if (hours < 1) return false;
  if (Seconds(now - runningSince).count() < minimumUptime) return false;
  // Without an earlier automatic snapshot the interval counts from the start of the run: with
  // hours = 1 and a start at 10:00, the first is due at 11:00.
  SnapshotTime reference = lastAuto.value_or(runningSince);
  return Seconds(now - reference).count() >= static_cast<double>(hours) * 3600;
}

std::vector<VMSnapshot> toPrune(const std::vector<VMSnapshot>& snapshots, int64_t keep) {
  return snapshotrules::pastTheNewest(snapshots, keep, [](const VMSnapshot& s) { return s.isAutomatic(); });
}

}  // namespace AutoSnapshotPolicy

namespace {

// Linux has no separate "full" flush: fsync already asks the device to write its cache.
void flush(const std::string& path) {
  // Best effort: a file that cannot be opened is skipped and the snapshot goes on. fsync works on
  // a read-only descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<VMBundle::Time> VMBundle::lastAutomaticSnapshotDate() const {
  return snapshotrules::latestDate(snapshots(), [](const VMSnapshot& s) { return s.isAutomatic(); });
}

VMSnapshot VMBundle::takeCrashConsistentSnapshot(std::optional<int32_t> runningPid, Time date,
                                                 const std::string& suffix,
                                                 const std::optional<std::string>& displayName,
                                                 const std::string& notes) const {
  // kill() treats 0 and negative pids as process groups, so only a pid from 1 up is signalled. If
  // the stop fails, no SIGCONT is sent later.
  bool frozen = runningPid && *runningPid >= 1 && ::kill(*runningPid, SIGSTOP) == 0;
  struct Thaw {
    bool frozen;
    int32_t pid;
    ~Thaw() {
      if (frozen) ::kill(pid, SIGCONT);
    }
  } thaw{frozen, runningPid.value_or(0)};
  flush(diskURL());
  flush(varsURL());
  return takeSnapshot(date, suffix, displayName, notes);
}

AutomaticSnapshotResult VMBundle::takeAutomaticSnapshot(std::optional<int32_t> runningPid, int64_t keep,
                                                        Time date) const {
  AutomaticSnapshotResult result;
  result.taken = takeCrashConsistentSnapshot(runningPid, date, VMSnapshot::autoSuffix, std::nullopt, "");
  for (const auto& old : AutoSnapshotPolicy::toPrune(snapshots(), keep)) {
    try {
      deleteSnapshot(old);
      result.pruned.push_back(old);
    } catch (const std::exception&) {
      // Left in place; the next automatic snapshot tries again.
    }
  }
  return result;
}

}  // namespace kelto
