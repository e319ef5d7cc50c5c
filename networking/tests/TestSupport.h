#pragma once
// Helpers shared by the networking tests: running outside programs, temporary folders and
// counting this process's open descriptors.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"

namespace vmnetd::test {

using TempDir = base::testing::ScratchDir;

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command with a time limit and collects its standard output.
inline CommandResult run(const std::string& command, int seconds = 30) {
  CommandResult r;
  std::string cmd = "timeout " + std::to_string(seconds) + " " + command;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Standard output of a peer, one JSON object per line.
inline std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line[0] == '{') lines.push_back(nlohmann::json::parse(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

inline std::string peerScript() { return std::string(KELTO_TEST_DIR) + "/netd_peer.py"; }
inline const char* python() { return "/usr/bin/python3"; }

// Descriptors open in this process, to show that a call leaks none.
inline int openFDCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace vmnetd::test
