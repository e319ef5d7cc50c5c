#include "platform/proc/ProcFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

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
  // The remaining fields, counted as proc(5) does: ppid was field 4.
  std::vector<std::string_view> fields;
  for (std::string_view tail(ptr, size_t(rest.data() + rest.size() - ptr)); !tail.empty();) {
    const size_t from = tail.find_first_not_of(" \n");
    if (from == std::string_view::npos) break;
    tail = tail.substr(from);
    const size_t to = tail.find_first_of(" \n");
    fields.push_back(tail.substr(0, to));
    tail = to == std::string_view::npos ? std::string_view() : tail.substr(to);
  }
  auto field = [&fields](size_t n) -> std::optional<uint64_t> {
    if (n < 5 || n - 5 >= fields.size()) return std::nullopt;
    uint64_t v = 0;
    const std::string_view f = fields[n - 5];
    auto [end, err] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (err != std::errc() || end != f.data() + f.size()) return std::nullopt;
    return v;
  };
  if (auto user = field(14), system = field(15); user && system) out.cpuTicks = *user + *system;
  out.startTicks = field(22);
  return out;
}

double tickSeconds(uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<double> cpuSeconds(pid_t pid) {
  auto st = stat(pid);
  if (!st || !st->cpuTicks) return std::nullopt;
  return tickSeconds(*st->cpuTicks);
}

std::optional<double> startedAfterBoot(pid_t pid) {
  auto st = stat(pid);
  if (!st || !st->startTicks) return std::nullopt;
  return tickSeconds(*st->startTicks);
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
