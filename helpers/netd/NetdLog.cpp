/*
 * Formats a message as one UTC-stamped, newline-terminated line and hands it to the process
 * logger.
 */
#include "helpers/netd/NetdLog.h"

#include "base/Log.h"

namespace keltonetd {

std::string logLine(std::string_view message, std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // n leaves out the terminating null, so the stamp ends at "Z".
  std::string line(stamp, n);
  line += " kelto-netd: ";
  line += message;
  line += '\n';
  return line;
}

void log(const std::string& message) {
  std::string line = logLine(message, std::time(nullptr));
  line.pop_back();  // the logger ends the line
  base::logLine(line);
}

}  // namespace keltonetd
