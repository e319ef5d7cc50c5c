#pragma once
// Program-run requests: a file dropped into the request folder that the runner of the named VM
// picks up to open a Windows program in the guest's desktop session.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/cli/CLIJSON.h"

namespace kelto::CLIGuiRun {

inline constexpr const char* fileExtension = "exereq";

struct Request {
  int64_t version = 1;
  std::string vm;
  std::optional<std::string> bundlePath;
  std::string macPath;
  std::string cmdline;
  std::string elevation;
  bool game = false;
  double created = 0;  // seconds since 1970 with fraction

  Request() = default;
  Request(std::string vm, std::string path, std::string cmdline, bool elevate,
          std::chrono::system_clock::time_point created);
  std::string encode() const;
  // Nothing when a key but "bundlePath" is missing or of another type.
  static std::optional<Request> decode(std::string_view bytes);
  bool operator==(const Request&) const = default;
};

bool looksLikeWindowsPath(const std::string& s);
std::string target(const std::string& raw, const std::string& cwd);
std::string directory(const std::map<std::string, std::string>& env, const std::string& home);
// Writes "dravo-<UUID>.tmp" (0600, new, no link followed) and renames it to ".exereq" so that a
// reader sees it whole. The folder is created 0700 when missing. Throws std::system_error.
std::string submit(const Request& request, const std::string& dir);

}  // namespace kelto::CLIGuiRun
