/*
 * Translates between signal numbers and short names in both directions. The search by name asks
 * signalName about each number in turn, so both directions share one set of names.
 */
#include "platform/proc/Signals.h"

#include <signal.h>
#include <string.h>

#include <cctype>
#include <charconv>

namespace proc {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> signalName(int sig) {
  // Real-time signals are named by their distance from SIGRTMIN, so SIGRTMIN + 3 gives "RTMIN+3".
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    if (sig == SIGRTMIN) return std::string("RTMIN");
    if (sig == SIGRTMAX) return std::string("RTMAX");
    return "RTMIN+" + std::to_string(sig - SIGRTMIN);
  }
  if (sig <= 0 || sig >= NSIG) return std::nullopt;
  const char* abbrev = ::sigabbrev_np(sig);
  if (!abbrev) return std::nullopt;
  return std::string(abbrev);
}

std::optional<int> signalNumber(std::string_view name) {
  int number = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  // Only text that is a number to its last character counts as one; "9x" goes on to the name
  // search and finds nothing.
  if (ec == std::errc() && end == name.data() + name.size()) {
    if (signalName(number)) return number;
    return std::nullopt;
  }
  std::string want = upper(name);
  if (want.starts_with("SIG")) want.erase(0, 3);
  if (want.empty()) return std::nullopt;
  for (int sig = 1; sig < NSIG; ++sig)
    if (auto known = signalName(sig); known && *known == want) return sig;
  return std::nullopt;
}

}  // namespace proc
