/*
 * Turns the argument list into settings and an outcome without printing or exiting; warnings are
 * collected for the caller. Values are taken from the front of a queue, and the numeric ones go
 * through one strict decimal parser, so a bad number leaves the value set before it in place.
 */
#include "helpers/netd/NetdSettings.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>

namespace keltonetd {

namespace {

// An optional sign and at least one digit, with nothing before or after.
std::optional<long long> parseDecimal(const std::string& text, long long min, long long max) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Refuses the empty text and a lone sign.
  if (i == text.size()) return std::nullopt;
  // strtoll alone would skip leading spaces and stop quietly at trailing text; this loop refuses "
  // 12" and "12x".
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // ERANGE catches numbers beyond long long, which strtoll clamps; the bounds catch the rest, such
  // as "70000" for a port.
  if (errno == ERANGE || v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int> parseSignedDecimal(const std::string& text) {
  auto v = parseDecimal(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<uint16_t> parsePort(const std::string& text) {
  // Signs pass here too: "+80" gives 80 and "-0" gives 0, while "-1" is below the range.
  auto v = parseDecimal(text, 0, 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine out;
  NetdSettings& s = out.settings;
  std::deque<std::string> rest(args.begin(), args.end());
  auto take = [&](std::string& value) {
    if (rest.empty()) return false;
    value = rest.front();
    rest.pop_front();
    return true;
  };
  while (!rest.empty()) {
    std::string arg = rest.front();
    rest.pop_front();
    std::string value;
    // A value-taking option in last place fails its own branch and ends up as the unknown
    // argument.
    const bool hasValue = !rest.empty();
    if (arg == "--socket" && hasValue) {
      take(s.socketPath);
    } else if (arg == "--group" && hasValue) {
      take(s.group);
    } else if (arg == "--max-sessions" && hasValue) {
      take(value);
      if (auto n = parseSignedDecimal(value)) s.maxSessions = *n;
      else out.warnings.push_back("uyarı: --max-sessions değeri '" + value + "' okunamadı; " +
                                  std::to_string(s.maxSessions) + " kullanılıyor");
    } else if (arg == "--no-sntp") {
      s.sntpForSessions = false;
    } else if (arg == "--sntp-serve" && hasValue) {
      take(value);
      s.sntpServe = value;
    } else if (arg == "--sntp-port" && hasValue) {
      take(value);
      if (auto p = parsePort(value)) s.sntpPort = *p;
      else out.warnings.push_back("uyarı: --sntp-port değeri '" + value + "' okunamadı; " +
                                  std::to_string(s.sntpPort) + " kullanılıyor");
    } else if (arg == "--sntp-bind" && hasValue) {
      take(value);
      s.sntpBind = value;
    } else if (arg == "-h" || arg == "--help") {
      // Later arguments are not looked at, so "-h --bogus" is still help.
      out.outcome = ParsedCommandLine::Outcome::help;
      return out;
    } else {
      out.outcome = ParsedCommandLine::Outcome::unknownArgument;
      out.unknown = arg;
      return out;
    }
  }
  return out;
}

}  // namespace keltonetd
