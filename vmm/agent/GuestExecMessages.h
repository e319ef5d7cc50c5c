#pragma once
// "exec" / "exec-result": run a command in the guest and carry its outcome back.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace davoz {

struct GuestExecRequest {
  int64_t id = 0;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::optional<int64_t> timeoutMs;
  bool operator==(const GuestExecRequest&) const = default;
};

struct GuestExecResult {
  int64_t id = 0;
  std::optional<int64_t> exitCode;
  std::string stdoutText;  // "stdout" on the wire
  std::string stderrText;  // "stderr" on the wire
  bool timedOut = false;
  bool truncated = false;
  std::optional<std::string> error;
  bool operator==(const GuestExecResult&) const = default;
};

struct GuestExecMessage {
  std::variant<GuestExecRequest, GuestExecResult> value;
  bool operator==(const GuestExecMessage&) const = default;
  std::string type() const;
};

namespace GuestExecCodec {
void encode(const GuestExecMessage& message, nlohmann::json& into);
std::optional<GuestExecMessage> decode(const std::string& type, const nlohmann::json& json);
}  // namespace GuestExecCodec

}  // namespace davoz
