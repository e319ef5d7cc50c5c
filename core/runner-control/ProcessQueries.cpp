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
#include <fstream>
#include <sstream>

#include "core/library/DisposableSession.h"
#include "base/PathRules.h"
#include "core/runner-control/ChildProcess.h"

namespace kelto::ProcessQueries {

namespace {

std::optional<std::string> readLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || size_t(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, size_t(n));
}

// Length of a line break starting at `i`, or 0: LF, CR, VT, FF, NEL, LS, PS.
size_t lineBreakAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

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
  const std::string needle = " " + std::to_string(static_cast<unsigned long long>(target.st_ino)) + " ";
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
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
      if (entry->d_name[0] == '.') continue;
      if (sameFile(base + "/fd/" + entry->d_name, target)) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) return true;
  }
  return sameFile(base + "/exe", target) || mapsFile(base + "/maps", target);
}

}  // namespace

std::optional<ProcessFacts> parseStat(std::string_view line) {
  // "pid (comm) S ppid ...": the command may hold blanks and parentheses, so look for the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 > line.size()) return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  char state = rest[0];
  if (rest.size() < 3 || rest[1] != ' ') return std::nullopt;
  rest = rest.substr(2);
  int32_t ppid = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc()) return std::nullopt;
  ProcessFacts facts;
  facts.ppid = ppid;
  facts.stopped = state == 'T';
  facts.zombie = state == 'Z';
  return facts;
}

std::optional<ProcessFacts> processFacts(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto facts = parseStat(line);
  if (!facts) return std::nullopt;
  if (auto exe = readLink(dir + "/exe")) facts->executableName = base::paths::lastComponent(*exe);
  return facts;
}

std::vector<int32_t> parsePidLines(std::string_view output) {
  std::vector<int32_t> pids;
  size_t start = 0;
  for (size_t i = 0; i <= output.size();) {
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
  if (::stat(path.c_str(), &target) != 0) return {};
  std::vector<int32_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (dirent* entry = ::readdir(proc)) {
    auto pid = parseProcessID(entry->d_name);
    if (pid && *pid > 0 && holds(*pid, target)) pids.push_back(*pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<int32_t> externalUsersByLsof(const std::string& path) {
  RunOptions options;
  options.captureOut = true;
  auto result = runAndWait(lsofPath, {"-t", "--", path}, options);
  if (!result) return {};
  return parsePidLines(result->out);
}

bool exists(int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool isAlive(int32_t pid) {
  if (!exists(pid)) return false;
  auto facts = processFacts(pid);
  return facts && !facts->zombie;
}

std::vector<std::string> runningExecutablePaths() {
  std::vector<std::pair<int32_t, std::string>> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (dirent* entry = ::readdir(proc)) {
    auto pid = parseProcessID(entry->d_name);
    if (!pid || *pid <= 0) continue;
    if (auto exe = readLink("/proc/" + std::string(entry->d_name) + "/exe")) found.emplace_back(*pid, *exe);
  }
  ::closedir(proc);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [pid, exe] : found) out.push_back(std::move(exe));
  return out;
}

}  // namespace kelto::ProcessQueries
