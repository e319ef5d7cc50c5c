#include "vmm/integration/RunnerProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "vmm/integration/TextRules.h"

namespace davoz {

namespace {

std::optional<uid_t> realUser(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long long uid = -1;
    if (fields >> uid && uid >= 0) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RunnerProcess::name(int64_t pid) {
  if (pid < 1 || pid > INT32_MAX) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  if (!std::getline(in, comm)) return std::nullopt;
  if (comm.size() > 255) comm.resize(255);
  return comm;
}

bool RunnerProcess::isAlive(int64_t pid) {
  if (pid < 2 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto uid = realUser(pid);
  if (!uid || *uid != ::getuid()) return false;
  auto n = name(pid);
  return n && textrules::startsWith(*n, programName);
}

std::optional<int32_t> RunnerProcess::parsePid(std::string_view text) {
  std::string t = textrules::trimWhitespaceAndNewlines(text);
  std::string_view v = t;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace davoz
