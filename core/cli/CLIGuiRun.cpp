#include "core/cli/CLIGuiRun.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cli/CLIExec.h"
#include "core/cli/CLIText.h"
#include "base/PathRules.h"

namespace kelto::CLIGuiRun {

namespace fs = std::filesystem;

Request::Request(std::string vm_, std::string path, std::string cmdline_, bool elevate,
                 std::chrono::system_clock::time_point created_)
    : vm(std::move(vm_)),
      macPath(std::move(path)),
      cmdline(std::move(cmdline_)),
      elevation(elevate ? "always" : "auto"),
      created(std::chrono::duration<double>(created_.time_since_epoch()).count()) {}

std::string Request::encode() const {
  nlohmann::json j{{"version", version}, {"vm", vm},         {"macPath", macPath}, {"cmdline", cmdline},
                   {"elevation", elevation}, {"game", game}, {"created", created}};
  if (bundlePath) j["bundlePath"] = *bundlePath;
  return j.dump();
}

std::optional<Request> Request::decode(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto has = [&](const char* k, auto check) { return j.contains(k) && check(j[k]); };
  if (!has("version", [](auto& v) { return v.is_number_integer(); }) ||
      !has("vm", [](auto& v) { return v.is_string(); }) || !has("macPath", [](auto& v) { return v.is_string(); }) ||
      !has("cmdline", [](auto& v) { return v.is_string(); }) ||
      !has("elevation", [](auto& v) { return v.is_string(); }) ||
      !has("game", [](auto& v) { return v.is_boolean(); }) || !has("created", [](auto& v) { return v.is_number(); }))
    return std::nullopt;
  if (j.contains("bundlePath") && !j["bundlePath"].is_string()) return std::nullopt;
  Request r;
  r.version = j["version"].get<int64_t>();
  r.vm = j["vm"].get<std::string>();
  if (j.contains("bundlePath")) r.bundlePath = j["bundlePath"].get<std::string>();
  r.macPath = j["macPath"].get<std::string>();
  r.cmdline = j["cmdline"].get<std::string>();
  r.elevation = j["elevation"].get<std::string>();
  r.game = j["game"].get<bool>();
  r.created = j["created"].get<double>();
  return r;
}

bool looksLikeWindowsPath(const std::string& s) {
  auto isAsciiLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == ':') return true;
  if (!s.empty() && s[0] == '%') return true;
  return s.find('\\') != std::string::npos;
}

namespace {

// Empty and "." components and a trailing slash removed; ".." taken to the real parent of an
// existing folder (through links), else dropping the last component.
std::string standardized(const std::string& path) {
  fs::path result("/");
  for (const auto& part : fs::path(path)) {
    std::string p = part.string();
    if (p.empty() || p == "." || p == "/") continue;
    if (p == "..") {
      std::error_code ec;
      fs::path real = fs::exists(result, ec) ? fs::canonical(result, ec) : result;
      result = (ec ? result : real).parent_path();
      continue;
    }
    result /= p;
  }
  std::string s = result.string();
  constexpr std::string_view priv = "/private/";
  std::error_code ec;
  if (s.compare(0, priv.size(), priv) == 0 && fs::exists(s.substr(priv.size() - 1), ec)) s = s.substr(priv.size() - 1);
  return s;
}

std::string randomUUID() {
  uint8_t b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
    throw std::system_error(errno, std::generic_category(), "getrandom");
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace

std::string target(const std::string& raw, const std::string& cwd) {
  std::string t = clitext::trimSpacesAndTabs(raw);
  if (looksLikeWindowsPath(t)) return t;
  t = base::paths::expandTilde(t);
  if (t.empty() || t[0] != '/') t = base::paths::append(cwd, t);
  return standardized(t);
}

std::string directory(const std::map<std::string, std::string>& env, const std::string& home) {
  auto it = env.find("HV_EXE_REQUEST_DIR");
  if (it != env.end() && !it->second.empty()) {
    if (it->second[0] == '/') return it->second;
    return (fs::current_path() / it->second).string();
  }
  return base::paths::append(home, "Library/Application Support/kelto/exe-run");
}

std::string submit(const Request& request, const std::string& dir) {
  std::error_code ec;
  fs::path folder(dir);
  // Missing parents are made too; only the request folder itself is made private.
  if (folder.has_parent_path() && !fs::exists(folder.parent_path(), ec)) fs::create_directories(folder.parent_path());
  ensurePrivateDirectory(dir);
  std::string base = base::paths::append(dir, "dravo-" + randomUUID());
  std::string tmp = base + ".tmp";
  std::string final = base + "." + fileExtension;
  writeNewPrivateFile(tmp, request.encode());
  if (rename(tmp.c_str(), final.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), final);
  }
  return final;
}

}  // namespace kelto::CLIGuiRun
