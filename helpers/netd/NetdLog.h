#pragma once
// The daemon's log: one line per event on standard error, stamped with the UTC time.
#include <ctime>
#include <string>
#include <string_view>

namespace keltonetd {

// "2026-12-17T05:51:13Z kelto-netd: <message>\n".
std::string logLine(std::string_view message, std::time_t now);
// Writes the line for `message` at the current time through the process logger, one write a
// line, so that lines from the session threads never interleave.
void log(const std::string& message);

}  // namespace keltonetd
