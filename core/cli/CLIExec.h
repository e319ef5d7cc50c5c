#pragma once
// Guest command requests and results: the request file the tool writes for the runner, the
// result file the runner writes back beside it, and how a result becomes an exit status and a
// Turkish error text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli/CLIJSON.h"

namespace kelto {

struct CLIExecRequest {
  enum class Shell { cmd, powershell };
  static constexpr int64_t maxTimeoutMs = 604800000;

  int64_t id = 0;
  std::string command;
  std::vector<std::string> args;
  std::optional<Shell> shell;
  std::optional<std::string> cwd;
  int64_t timeoutMs = 0;

  // Uniform in 1 ... 2^53-1, so that the id is exact as a JSON number.
  static int64_t newID();
  static int64_t timeoutMsFromSeconds(double seconds);
  static std::string requestFileName(int64_t id);
  static std::string resultPath(const std::string& requestPath);
  CLIJSON json() const;
  // Creates `dir` private to the user when missing (refusing anything that is not a directory we
  // own), then writes the request into a new file there that no one else can read; the file must
  // not exist yet and may not be a symbolic link. Returns the file's path; throws
  // std::system_error.
  std::string write(const std::string& dir) const;
  bool operator==(const CLIExecRequest&) const = default;
};

const char* cliShellText(CLIExecRequest::Shell shell);
std::optional<CLIExecRequest::Shell> cliShellFromText(std::string_view text);

struct CLIExecResult {
  int64_t id = 0;
  std::optional<int64_t> exitCode;
  std::string stdoutText;
  std::string stderrText;
  bool timedOut = false;
  bool truncated = false;
  std::optional<std::string> error;

  // Throws CLIError (transport) for a file that is not an "exec-result" object.
  static CLIExecResult parse(std::string_view bytes);
  int32_t exitStatus() const;
  std::optional<std::string> errorMessage() const;
  CLIJSON json() const;
  bool operator==(const CLIExecResult&) const = default;
};

// Creates the folder 0700 when missing; an existing one must be a real directory owned by this
// user and not open to others. Throws std::system_error.
void ensurePrivateDirectory(const std::string& dir);
// Writes a new file 0600 with O_CREAT|O_EXCL|O_NOFOLLOW. Throws std::system_error.
void writeNewPrivateFile(const std::string& path, std::string_view bytes);

}  // namespace kelto
