/*
 * Reads the process table, record files and pipes to work out which runners belong to a VM, and
 * turns that into a state and a status. One scan of the runners can serve several bundles:
 * gatherFacts() filters it for one bundle, adds the records and pause evidence, and makeStatus()
 * combines the result with the bundle's own configuration. Nothing is cached between calls, so a
 * result describes only the moment it was gathered. Runners are matched to bundles by comparing
 * path text, which is why both sides pass through canonical() first.
 */
#include "dravo/RunnerFacts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cli/CLIRunEnd.h"
#include "core/library/VMMemoryRange.h"
#include "core/library/VMSnapshot.h"
#include "core/runner-control/AppControlChannel.h"
#include "core/runner-control/ExternalKeltoCore.h"
#include "core/runner-control/RunnerPauseState.h"
#include "platform/proc/ProcFacts.h"

namespace dravo {

namespace fs = std::filesystem;

namespace {

// Seconds since boot, the first number in /proc/uptime. If it cannot be read the result is 0, and
// the clamp in scanRunners() then turns each uptime into 0 instead of a negative number.
double systemUptime() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  in >> up;
  return up;
}


// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Compares text only. With folder "/vm/a", "/vm/a/d.img" is inside; "/vm/ab/d.img" is not, because
// the character after the prefix is 'b' and not '/'. The folder itself is not inside either.
bool insideFolder(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

std::string canonical(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  return ec ? path : c.string();
}

// `path` must already be canonical, since it is compared with the link targets under
// /proc/<pid>/fd. False also covers a process that is gone or whose descriptors may not be listed.
bool holdsFile(int32_t pid, const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    auto target = fs::read_symlink(it->path(), ec);
    // A descriptor may be closed between the listing and this read; that entry is passed over and
    // the search goes on.
    if (!ec && target == path) return true;
  }
  return false;
}

bool fifoListened(const std::string& path) {
  // Needed before the open below: a regular file opens for writing with no reader at all and would
  // count as listened.
  if (!kelto::ExternalKeltoCore::isFIFO(path)) return false;
  // Opening the write end without waiting fails (ENXIO) when no process holds the read end.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool alive(int32_t pid) {
  if (pid <= 0) return false;
  auto stat = proc::stat(pid);
  return stat && !stat->zombie();
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  // The last, short block makes read() fail although it delivered bytes, so gcount() decides. A
  // file of 5000 bytes arrives as 4096 and then 904.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Too long a file gives nothing rather than a cut text: exactly 1048576 bytes still pass, one
    // more does not.
    if (text.size() > (1 << 20)) return std::nullopt;
  }
  return text;
}

bool writeFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target because rename() replaces a file atomically only
  // within one file system; the pid keeps two processes from writing the same one.
  std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Flushed explicitly so that a failed write, such as on a full disk, is noticed before the
    // rename replaces the old file.
    if (!out.flush()) return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

double runnerShutdownLimit(const char* text) {
  if (!text || !*text) return 60;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The whole text must be a number: "90" gives 90, while "90s" leaves `end` at the 's' and gives
  // 60. Zero and negative values pass through, as they have a meaning of their own.
  if (end == text || *end != '\0' || std::isnan(v)) return 60;
  return v;
}

std::vector<RunnerProcess> scanRunners() {
  std::vector<RunnerProcess> found;
  // Read once before the loop, so a runner started during the scan can come out negative; the
  // clamp below makes that 0.
  const double now = systemUptime();
  const uid_t me = ::getuid();
  for (pid_t pid : proc::processIDs()) {
    auto exe = proc::executablePath(pid);
    if (!exe || std::filesystem::path(*exe).filename() != "pivla") continue;
    struct stat st;
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != me) continue;
    auto stat = proc::stat(pid);
    if (!stat || stat->zombie()) continue;
    auto env = proc::environment(pid);
    // Without its environment a runner cannot be matched to a bundle or disk, so it is left out
    // altogether.
    if (!env) continue;
    RunnerProcess r;
    r.pid = pid;
    r.ppid = stat->ppid;
    r.stopped = stat->stopped();
    if (auto it = env->find("HV_BUNDLE"); it != env->end() && !it->second.empty()) r.bundle = canonical(it->second);
    if (auto it = env->find("HV_DISK"); it != env->end() && !it->second.empty()) r.disk = canonical(it->second);
    if (auto it = env->find("HV_SHUTDOWN_TIMEOUT"); it != env->end()) r.shutdownLimit = runnerShutdownLimit(it->second.c_str());
    if (auto started = proc::startedAfterBoot(pid)) r.uptimeSeconds = std::max(0.0, now - *started);
    found.push_back(r);
  }
  return found;
}

bool VMFacts::startedByCLI() const {
  // A live supervisor alone is not enough: the first runner must be its direct child, or the run
  // belongs to someone else.
  return supervisor && !runners.empty() && runners.front().ppid == supervisor->pid;
}

VMFacts gatherFacts(const kelto::VMBundle& bundle, const kelto::CLIPaths& paths,
                    const std::vector<RunnerProcess>& runners) {
  VMFacts facts;
  facts.root = paths.root;
  const std::string folder = canonical(bundle.url);
  const std::string disk = canonical(bundle.diskURL());
  for (const auto& r : runners) {
    // A runner belongs to the bundle it was started for: several VMs may share one disk image,
    // so the disk names the VM only for a runner started without a bundle (then also a
    // disposable session's clone inside the bundle).
    bool mine = !r.bundle.empty() ? r.bundle == folder
                                  : (!r.disk.empty() && (r.disk == disk || insideFolder(r.disk, folder)));
    if (mine) facts.runners.push_back(r);
  }
  if (auto text = readSmallFile(paths.supervisorFile(bundle)))
    if (auto record = kelto::CLISupervisorRecord::parse(*text))
      if (alive(record->pid)) facts.supervisor = *record;
  // The control center owns the run only when its record checks out: a live kelto-app whose
  // child is the VM's one runner. The VM's runners stand for the disk's holders, since VMs may
  // share a disk and the bundle is what names a runner's VM.
  if (auto record = kelto::AppControlChannel::readRecord(paths, bundle)) {
    // The probe needs this VM's runners, so this must come after the matching loop above.
    std::vector<int32_t> runnerPids;
    for (const auto& r : facts.runners) runnerPids.push_back(r.pid);
    if (kelto::AppControlChannel::probe(record, runnerPids).isVerified()) facts.app = *record;
  }
  facts.fifo = paths.fifo(bundle);
  facts.fifoReady = fifoListened(facts.fifo);
  facts.pausedMarker = kelto::ExternalKeltoCore::pausedMarker(paths, bundle);
  facts.pausedMarkerExists = pathExists(facts.pausedMarker);

  std::vector<int32_t> pids;
  std::set<int32_t> stopped;
  for (const auto& r : facts.runners) {
    pids.push_back(r.pid);
    if (r.stopped) stopped.insert(r.pid);
  }
  // The runner says itself whether its guest is paused, whoever paused it; the marker of this
  // tool's own pause stands in only for a runner that says nothing.
  if (facts.runners.size() == 1)
    if (auto said = kelto::RunnerPauseState::read(kelto::RunnerPauseState::path(facts.fifo), facts.runners[0].pid))
      facts.runnerPaused = said->paused;
  // An answer from the runner wins even when it is "not paused": with the marker present and the
  // runner saying false, the result stays false. With two or more runners none is asked, and only
  // the marker counts.
  std::optional<bool> softPaused = facts.runnerPaused;
  if (!softPaused && facts.pausedMarkerExists) softPaused = true;
  facts.state = kelto::resolveCLIVMState(pids, stopped, softPaused, facts.supervisor.has_value());
  return facts;
}

kelto::CLIVMStatus makeStatus(const kelto::VMBundle& bundle, const VMFacts& facts) {
  kelto::CLIVMStatus s;
  s.name = bundle.config.name;
  s.path = bundle.url;
  s.state = facts.state;
  s.pid = facts.pid();
  // The supervisor's claim is tested before the application's. With no runner but a live
  // supervisor the owner is still "cli".
  if (!facts.runners.empty()) {
    if (facts.startedByCLI())
      s.owner = "cli";
    else if (facts.app)
      s.owner = "app";
    else
      s.owner = "other";
    s.uptimeSeconds = static_cast<int64_t>(facts.runners.front().uptimeSeconds);
  } else if (facts.supervisor) {
    s.owner = "cli";
  }
  s.cpus = bundle.config.cpus;
  s.memoryMB = bundle.config.memoryMB;
  s.memoryUsedMB = kelto::VMMemoryRange::runnerUses(s.memoryMB, kelto::hostPhysicalMemoryMB());
  s.diskPath = bundle.diskURL();
  s.startupView = kelto::toString(bundle.config.startupView);
  s.automation = facts.active() && facts.fifoReady;
  s.snapshotCount = static_cast<int64_t>(bundle.snapshots().size());
  s.currentSnapshot = bundle.currentSnapshotName();
  s.suspended = bundle.hasSuspendState();
  // How the last run ended matters only once the VM is stopped, and only an unexpected end is
  // shown. crashText() is made to follow the VM's name directly, as in the supervisor's log line,
  // so its first character is dropped here; substr(1) throws if the text is empty.
  if (!facts.active())
    if (auto end = kelto::CLIRunEnd::read(kelto::CLIPaths(facts.root), bundle); end && end->unexpected)
      s.crash = kelto::CLIRunEnd::crashText(end->status, bundle.logURL()).substr(1);
  return s;
}

}  // namespace dravo
