/*
 * Answers questions about other processes from what the system shows of them: whether they live,
 * what they run, which of them hold a given file and which VM bundle a runner belongs to. File use
 * is found by comparing device and inode over a process's descriptors, executable and mappings,
 * with lsof as a separate route to the same kind of list. A process that ends or cannot be read
 * during a query yields a negative or empty answer, not an error. The pid lists can then be
 * narrowed to one bundle with usersOfBundle.
 */
#include "core/runner-control/ProcessQueries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "core/library/DisposableSession.h"
#include "base/PathRules.h"
#include "platform/proc/ProcFacts.h"
#include "platform/proc/Process.h"

namespace kelto::ProcessQueries {

namespace {

// Length of a line break starting at `i`, or 0: LF, CR, VT, FF, NEL, LS, PS.
size_t lineBreakAt(std::string_view s, size_t i) {
  // The cast matters where char is signed: bytes such as 0xC2 would be negative and never match. A
  // multi-byte break cut off at the end of the text counts as none.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

// stat follows links, so the entries under /proc lead to the file itself, and a hard link under
// another name matches as well.
bool sameFile(const std::string& path, const struct stat& target) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

// A mapping of the file: "address perms offset major:minor inode path" with the device in hex.
// Most processes map hundreds of files, so the inode's text is looked for first and only the
// lines holding it are parsed.
bool mapsFile(const std::string& mapsPath, const struct stat& target) {
  int fd = ::open(mapsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(fd);
  // The spaces keep inode 131 from matching inside 21310. The same digits can still stand in a
  // path, so a hit only selects the line and the parsed fields decide.
  const std::string needle = " " + std::to_string(static_cast<unsigned long long>(target.st_ino)) + " ";
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The skipped fields do not count, so 3 means that major, minor and inode were all read. A
    // device "fd:01" gives 253 and 1.
    if (std::sscanf(text.c_str() + start, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
        inode == target.st_ino && makedev(major, minor) == target.st_dev)
      return true;
  }
  return false;
}

bool holds(int32_t pid, const struct stat& target) {
  std::string base = "/proc/" + std::to_string(pid);
  if (DIR* fds = ::opendir((base + "/fd").c_str())) {
    bool found = false;
    while (dirent* entry = ::readdir(fds)) {
      // Skips the "." and ".." entries, which are no descriptors.
      if (entry->d_name[0] == '.') continue;
      if (sameFile(base + "/fd/" + entry->d_name, target)) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) return true;
  }
  // A mapping stays after its descriptor is closed, so the descriptors alone would miss it. The
  // maps come last because they take the most reading.
  return sameFile(base + "/exe", target) || mapsFile(base + "/maps", target);
}

}  // namespace

std::optional<ProcessFacts> parseStat(std::string_view line) {
  auto stat = proc::parseStat(line);
  if (!stat) return std::nullopt;
  ProcessFacts facts;
  facts.ppid = stat->ppid;
  // Only an upper-case T counts; a process stopped by a tracer shows a lower-case t on Linux.
  facts.stopped = stat->state == 'T';
  facts.zombie = stat->zombie();
  return facts;
}

std::optional<ProcessFacts> processFacts(int32_t pid) {
  auto stat = proc::stat(pid);
  if (!stat) return std::nullopt;
  ProcessFacts facts{stat->ppid, "", stat->state == 'T', stat->zombie()};
  // The name stays empty when the executable's path cannot be read; the other facts are still
  // returned.
  if (auto exe = proc::executablePath(pid)) facts.executableName = base::paths::lastComponent(*exe);
  return facts;
}

std::vector<int32_t> parsePidLines(std::string_view output) {
  std::vector<int32_t> pids;
  size_t start = 0;
  for (size_t i = 0; i <= output.size();) {
    // The end of the text counts as a break of length 1, so a last line without one is still read:
    // in "12\n34" the break at 2 yields 12 and the end at 5 yields 34. CR LF makes two breaks with
    // an empty piece between them, which is skipped.
    size_t br = i < output.size() ? lineBreakAt(output, i) : 1;
    if (br == 0) {
      ++i;
      continue;
    }
    std::string_view piece = output.substr(start, i - start);
    if (!piece.empty())
      if (auto pid = parseProcessID(piece)) pids.push_back(*pid);
    i += br;
    start = i;
  }
  return pids;
}

std::vector<int32_t> externalUsers(const std::string& path) {
  struct stat target;
  // A path that cannot be examined gives the same empty list as a file nobody uses.
  if (::stat(path.c_str(), &target) != 0) return {};
  std::vector<int32_t> pids;
  for (pid_t pid : proc::processIDs())
    if (holds(pid, target)) pids.push_back(pid);
  return pids;
}

std::vector<int32_t> externalUsersByLsof(const std::string& path) {
  proc::Spec spec;
  spec.executable = lsofPath;
  // With -t lsof prints bare pids, which parsePidLines expects, and "--" keeps a path that begins
  // with a dash from being read as an option.
  spec.arguments = {"-t", "--", path};
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::nullDevice();
  try {
    return parsePidLines(proc::runAndWait(spec).output);
  } catch (const std::system_error&) {
    return {};
  }
}

std::optional<std::string> runnerBundle(int32_t pid) {
  auto env = proc::environment(pid);
  if (!env) return std::nullopt;
  auto it = env->find("HV_BUNDLE");
  if (it == env->end() || it->second.empty()) return std::nullopt;
  std::error_code ec;
  // Links are resolved so that two spellings of one bundle compare equal; usersOfBundle does the
  // same to its own path. If that fails, the raw value is used.
  auto resolved = std::filesystem::weakly_canonical(it->second, ec);
  return ec ? it->second : resolved.string();
}

std::vector<int32_t> usersOfBundle(const std::vector<int32_t>& pids, const std::string& bundlePath) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(bundlePath, ec);
  const std::string mine = ec ? bundlePath : resolved.string();
  std::vector<int32_t> out;
  for (int32_t pid : pids) {
    auto other = runnerBundle(pid);
    // A process whose bundle is unknown stays in the list; only one known to belong to another
    // bundle is dropped.
    if (!other || *other == mine) out.push_back(pid);
  }
  return out;
}

bool exists(int32_t pid) { return proc::exists(pid); }

// A zombie still exists as a pid but does not count as alive. If the process ends between the two
// calls, the missing stat gives false.
bool isAlive(int32_t pid) {
  if (!exists(pid)) return false;
  auto stat = proc::stat(pid);
  return stat && !stat->zombie();
}

// One entry per process, so a program running twice is listed twice; processes whose path cannot
// be read are left out.
std::vector<std::string> runningExecutablePaths() {
  std::vector<std::string> out;
  for (pid_t pid : proc::processIDs())
    if (auto exe = proc::executablePath(pid)) out.push_back(std::move(*exe));
  return out;
}

}  // namespace kelto::ProcessQueries
