#include "helpers/netd/NetdLog.h"

#include <unistd.h>

#include <cerrno>

namespace keltonetd {

std::string logLine(std::string_view message, std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line(stamp, n);
  line += " kelto-netd: ";
  line += message;
  line += '\n';
  return line;
}

void log(const std::string& message) {
  std::string line = logLine(message, std::time(nullptr));
  const char* p = line.data();
  size_t left = line.size();
  // One write in the normal case; a short write to a pipe only continues the same line.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace keltonetd
