#include "networking/VMHelperLayout.h"

namespace vmnetd::VMHelperLayout {

namespace fs = std::filesystem;

namespace {

// A folder path without a trailing separator, so that parent_path and filename see components.
fs::path folder(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool isApp(const fs::path& p) { return p.extension() == ".app"; }

}  // namespace

std::string helperAppName(const std::string& mainAppName) {
  return (mainAppName.empty() ? std::string("Tavrin") : mainAppName) + " VM.app";
}

std::optional<fs::path> enclosingApp(const fs::path& executable) {
  fs::path m = folder(executable).parent_path();
  fs::path c = m.parent_path();
  fs::path a = c.parent_path();
  if (m.filename() == "MacOS" && c.filename() == "Contents" && isApp(a)) return a;
  return std::nullopt;
}

fs::path helpersDir(const fs::path& executable, const std::map<std::string, std::string>& env) {
  auto it = env.find(helpersDirEnv);
  if (it != env.end() && !it->second.empty()) return fs::path(it->second);
  if (auto app = enclosingApp(executable); app && app->parent_path().filename() == "Helpers") return app->parent_path();
  return folder(executable).parent_path();
}

std::optional<fs::path> controlApp(const fs::path& helpersDir) {
  fs::path h = folder(helpersDir);
  fs::path c = h.parent_path();
  fs::path a = c.parent_path();
  if (h.filename() == "Helpers" && c.filename() == "Contents" && isApp(a)) return a;
  return std::nullopt;
}

}  // namespace vmnetd::VMHelperLayout
