#pragma once
// The daemon's settings, filled once from its command line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "networking/NetdProtocol.h"

namespace keltonetd {

inline constexpr const char* kUsage =
    "kullanım: kelto-netd [--socket yol] [--group ad] [--max-sessions n] [--no-sntp] "
    "[--sntp-serve ip [--sntp-port n] [--sntp-bind adres]]";

struct NetdSettings {
  std::string socketPath = vmnetd::NetdProtocol::socketPath;
  std::string group = "staff";
  int maxSessions = 32;
  bool sntpForSessions = true;
  // Set: the process is a bare SNTP server for this address's /24 and opens no helper socket.
  std::optional<std::string> sntpServe;
  uint16_t sntpPort = 123;
  std::optional<std::string> sntpBind;

  bool operator==(const NetdSettings&) const = default;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, unknownArgument };
  Outcome outcome = Outcome::run;
  NetdSettings settings;
  std::string unknown;  // the element that matched nothing
  // One line for each value that did not parse and was ignored, naming the value kept.
  std::vector<std::string> warnings;
};

// Options are read left to right, a later one overriding an earlier one; value-taking options
// take the next element as it is, even one beginning with "-".
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// Whole-text decimal parses: an optional sign, digits, nothing else, in range.
std::optional<int> parseSignedDecimal(const std::string& text);
std::optional<uint16_t> parsePort(const std::string& text);

}  // namespace keltonetd
