/*
 * Picks one snapshot from a user's word, describes a snapshot as JSON, and takes snapshots of VMs
 * that may be running. A live snapshot first checks through the process environment that the given
 * pid runs this VM, then stops it, waits until the kernel shows it as stopped, flushes the disk
 * and variable files, and clones. That order matters: flushing or cloning earlier would race with
 * the runner's writes. A scope guard lets the runner continue afterwards, also when cloning
 * throws.
 */
#include "core/cli/CLISnapshotResolver.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>


#include "core/cli/CLIError.h"
#include "core/library/DisposableSession.h"
#include "core/library/LibraryText.h"
#include "core/library/SnapshotDates.h"
#include "platform/proc/ProcFacts.h"

namespace kelto {

namespace {

std::string joinedNames(const std::vector<const SnapshotEntry*>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i]->name();
  return out;
}

// Resolves symbolic links and relative parts, so that two spellings of one file compare equal. The
// result is empty when the path does not exist or cannot be resolved.
std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer)) return std::string(buffer);
  return std::nullopt;
}

// HV_DISK of another process of this user, from its environment at exec time.
std::optional<std::string> runnerDisk(int32_t pid) {
  auto env = proc::environment(pid);
  if (!env) return std::nullopt;
  auto disk = env->find("HV_DISK");
  if (disk == env->end()) return std::nullopt;
  return disk->second;
}

// The state letter of /proc/<pid>/stat; '?' when it cannot be read.
char processState(int32_t pid) {
  auto stat = proc::stat(pid);
  return stat ? stat->state : '?';
}

// kill() only queues SIGSTOP; the runner may write on until the kernel has actually stopped it.
// Waits (bounded) until it has, so the flush and the clone see a disk nobody writes to.
void awaitStopped(int32_t pid) {
  // At most 2000 rounds of one millisecond, so roughly two seconds or a little more; after that
  // the caller goes on regardless. An unreadable state, a zombie or a dead process also ends the
  // wait, since no stop is left to wait for.
  for (int i = 0; i < 2000; ++i) {
    char state = processState(pid);
    if (state == 'T' || state == 't' || state == '?' || state == 'Z' || state == 'X') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void flushFile(const std::string& path) {
  // A read-only descriptor is enough here: on Linux fsync writes out the file's dirty pages
  // whichever process produced them.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

SnapshotEntry CLISnapshotResolver::resolve(const std::string& query, const std::vector<SnapshotEntry>& entries,
                                           const std::optional<std::string>& current) {
  // The exact name comes before the keywords, so a snapshot folder that is really called "latest"
  // can still be reached by that word.
  for (const auto& e : entries)
    if (e.name() == query) return e;

  std::string lower = text::lowercased(query);
  if (lower == "current") {
    if (current)
      for (const auto& e : entries)
        if (e.name() == *current) return e;
    throw CLIError(CLIExit::notFound, "şu anki durumun dayandığı anlık görüntü yok");
  }
  if (lower == "latest" || lower == "last") {
    if (entries.empty()) throw CLIError(CLIExit::notFound, "hiç anlık görüntü yok");
    // An entry without a date counts as the most distant past; ties go to the folder name, and
    // of equal keys the earlier entry stays.
    const SnapshotEntry* best = &entries.front();
    for (const auto& e : entries) {
      // An empty optional orders before any date, which puts undated entries last in the running.
      // With equal dates the greater name wins, so "b" beats "a".
      auto key = std::make_pair(e.date(), e.name());
      auto bestKey = std::make_pair(best->date(), best->name());
      if (key > bestKey) best = &e;
    }
    return *best;
  }

  std::vector<const SnapshotEntry*> titled;
  for (const auto& e : entries)
    if (e.title() == query) titled.push_back(&e);
  if (titled.size() == 1) return *titled.front();
  // A title shared by several snapshots stops the search here; falling through to the prefix step
  // could pick a snapshot the user did not mean.
  if (titled.size() > 1)
    throw CLIError(CLIExit::usage, "'" + query + "' başlıklı birden çok görüntü var; dizin adını verin");

  // With folders "mon-1" and "mon-2", the query "mon-1" was already settled by the exact match,
  // "mon" is ambiguous and lists both names, and "tue" is not found.
  std::vector<const SnapshotEntry*> prefixed;
  for (const auto& e : entries)
    if (e.name().starts_with(query)) prefixed.push_back(&e);
  if (prefixed.size() == 1) return *prefixed.front();
  if (prefixed.size() > 1)
    throw CLIError(CLIExit::usage, "'" + query + "' birden çok görüntüyle eşleşiyor: " + joinedNames(prefixed));
  throw CLIError(CLIExit::notFound, "anlık görüntü bulunamadı: " + query);
}

CLIJSON cliJSON(const SnapshotEntry& entry, const std::optional<std::string>& current,
                const std::optional<std::string>& parent) {
  auto date = entry.date();
  return CLIJSON::object({
      {"name", CLIJSON::string(entry.name())},
      {"title", CLIJSON::string(entry.title())},
      {"createdAt", date ? CLIJSON::string(snapshotdate::iso8601(*date)) : CLIJSON::null()},
      {"automatic", CLIJSON::boolean(entry.name().ends_with("-otomatik"))},
      {"updateGuard", CLIJSON::boolean(entry.name().ends_with("-guncelleme"))},
      {"current", CLIJSON::boolean(current && *current == entry.name())},
      {"parent", CLIJSON::opt(parent)},
      {"notes", CLIJSON::string(entry.info ? entry.info->notes : "")},
      {"path", CLIJSON::string(entry.snapshot.url)},
  });
}

bool isRunnerOf(int32_t pid, const VMBundle& bundle) {
  // This check comes first, so the environment is read only for a process that is a live runner.
  if (!isLivePivla(pid)) return false;
  auto disk = runnerDisk(pid);
  if (!disk) return false;
  auto runnerFile = realPath(*disk);
  if (!runnerFile) return false;
  if (auto own = realPath(bundle.diskURL()); own && *own == *runnerFile) return true;
  auto folder = realPath(bundle.url);
  // The added slash keeps a sibling folder from matching: a disk in "/vms/a.vm2" begins with
  // "/vms/a.vm" but not with "/vms/a.vm/".
  return folder && runnerFile->starts_with(*folder + "/");
}

VMSnapshot takeLiveSnapshot(const VMBundle& bundle, std::optional<int32_t> runningPid,
                            const std::optional<std::string>& displayName, const std::string& notes,
                            VMBundle::Time now) {
  // Stopping a process on the caller's word alone could freeze anything of this user's; only
  // this VM's own runner is stopped.
  bool stopped = runningPid && *runningPid >= 1 && isRunnerOf(*runningPid, bundle) && ::kill(*runningPid, SIGSTOP) == 0;
  // The destructor runs when the function is left by return or by exception, and only after the
  // returned snapshot has been built, so the runner stays stopped throughout the clone. It sends
  // SIGCONT only if SIGSTOP was delivered.
  struct Continue {
    bool stopped;
    int32_t pid;
    ~Continue() {
      if (stopped) ::kill(pid, SIGCONT);
    }
  } resume{stopped, runningPid.value_or(0)};
  if (stopped) awaitStopped(*runningPid);
  flushFile(bundle.diskURL());
  flushFile(bundle.varsURL());
  return bundle.takeSnapshot(now, "", displayName, notes);
}

VMSnapshot takeLiveSnapshot(const VMBundle& bundle, std::optional<int32_t> runningPid,
                            const std::optional<std::string>& displayName, const std::string& notes) {
  return takeLiveSnapshot(bundle, runningPid, displayName, notes, std::chrono::system_clock::now());
}

}  // namespace kelto
