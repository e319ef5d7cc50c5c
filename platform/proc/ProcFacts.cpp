#include "platform/proc/ProcFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace proc {

namespace {

std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, size_t(n));
  }
  ::close(fd);
  return text;
}

std::string folder(pid_t pid) { return "/proc/" + std::to_string(pid); }

std::optional<pid_t> parsePid(std::string_view name) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<StatLine> parseStat(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 > line.size() || line[close + 1] != ' ') return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  if (rest.size() < 3 || rest[1] != ' ') return std::nullopt;
  StatLine out;
  out.state = rest[0];
  rest = rest.substr(2);
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.ppid);
  if (ec != std::errc()) return std::nullopt;
  return out;
}

std::optional<StatLine> stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = readWhole(folder(pid) + "/stat");
  if (!text) return std::nullopt;
  return parseStat(*text);
}

std::optional<std::string> executablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::readlink((folder(pid) + "/exe").c_str(), buffer, sizeof buffer);
  if (n <= 0 || size_t(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, size_t(n));
}

Environment parseEnvironBlock(std::string_view block) {
  Environment env;
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\0', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view entry = block.substr(at, end - at);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && eq > 0)
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    at = end + 1;
  }
  return env;
}

std::optional<Environment> environment(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto block = readWhole(folder(pid) + "/environ");
  if (!block) return std::nullopt;
  return parseEnvironBlock(*block);
}

bool exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::vector<pid_t> processIDs() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir))
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace proc
