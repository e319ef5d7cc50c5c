#include "vmm/storage/CloneWarmup.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/Clock.h"

namespace davoz {

namespace CloneWarmup {

namespace {

constexpr long kForegroundBytes = 512;

std::string lastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos || trimmed.size() == 1) return trimmed;
  return trimmed.substr(slash + 1);
}

}  // namespace

bool enabled(const std::map<std::string, std::string>& env) {
  auto it = env.find("HV_DISK_WARMUP");
  return it == env.end() || it->second != "0";
}

std::optional<double> touch(int fd, long length) {
  std::vector<uint8_t> buffer(length > 0 ? static_cast<size_t>(length) : 0);
  uint64_t start = base::hostTicks();

  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  bool locked = rc == 0;

  struct stat st {};
  bool haveStat = fstat(fd, &st) == 0;

  std::optional<double> result;
  ssize_t got = buffer.empty() ? 0 : pread(fd, buffer.data(), buffer.size(), 0);
  if (got >= 1) {
    ssize_t put = pwrite(fd, buffer.data(), static_cast<size_t>(got), 0);
    if (haveStat) {
      // The rewrite changes nothing, so neither may the file's times.
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(fd, times);
    }
    if (put == got) result = static_cast<double>(base::hostTicks() - start) / 1e9;
  }

  if (locked) flock(fd, LOCK_UN);
  return result;
}

std::optional<std::string> slowWriteLine(double seconds, const std::string& path) {
  if (!(seconds > 1.0)) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return "[disk] klon ilk yazma " + std::string(text) + " sn (" + lastComponent(path) + ")\n";
}

void warm(int fd, const std::string& path, bool readOnly, bool warming) {
  if (readOnly || !warming) return;
  auto seconds = touch(fd, kForegroundBytes);
  if (!seconds) return;
  if (auto line = slowWriteLine(*seconds, path)) std::fputs(line->c_str(), stderr);
}

}  // namespace CloneWarmup

}  // namespace davoz
