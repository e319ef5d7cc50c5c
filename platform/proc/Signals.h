#pragma once
// Signals by name: "TERM" and "SIGTERM" (any case) both name SIGTERM.
#include <optional>
#include <string>
#include <string_view>

namespace proc {

// The short name ("TERM", "KILL", "RTMIN+3"); nothing for a number that is no signal.
std::optional<std::string> signalName(int sig);
// The number of a named signal, with or without "SIG", any case; a plain number is taken as is
// when it is a signal.
std::optional<int> signalNumber(std::string_view name);

}  // namespace proc
