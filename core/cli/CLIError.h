#pragma once
// The one failure of the command-line library: an exit code, a Turkish message shown unchanged,
// and the canonical command it concerns when there is one.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/cli/CLIJSON.h"

namespace kelto {

enum class CLIExit : int32_t {
  ok = 0,
  failure = 1,
  usage = 2,
  notFound = 3,
  badState = 4,
  timeout = 5,
  unavailable = 6,
  guestTimeout = 124,
  transport = 255,
};

inline constexpr std::array<CLIExit, 9> allCLIExits{
    CLIExit::ok,      CLIExit::failure,     CLIExit::usage,
    CLIExit::notFound, CLIExit::badState,   CLIExit::timeout,
    CLIExit::unavailable, CLIExit::guestTimeout, CLIExit::transport};

// The case with this value; nothing for values outside the set.
std::optional<CLIExit> cliExitFromRaw(int32_t raw);
// The case's name ("notFound").
const char* cliExitKind(CLIExit code);
inline int32_t rawValue(CLIExit code) { return static_cast<int32_t>(code); }

class CLIError : public std::exception {
 public:
  CLIError(CLIExit code, std::string message, std::optional<std::string> command = std::nullopt)
      : code_(code), message_(std::move(message)), command_(std::move(command)) {}

  CLIExit code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& command() const { return command_; }
  const std::string& description() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // {"error": {"code", "kind", "message"}}; the command stays out.
  CLIJSON json() const;

  bool operator==(const CLIError& o) const {
    return code_ == o.code_ && message_ == o.message_ && command_ == o.command_;
  }

 private:
  CLIExit code_;
  std::string message_;
  std::optional<std::string> command_;
};

}  // namespace kelto
