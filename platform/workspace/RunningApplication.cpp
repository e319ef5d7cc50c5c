#include "platform/workspace/RunningApplication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>

#include "platform/workspace/Bundle.h"

namespace workspace {

namespace {

std::optional<RunningApplication> readProcess(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  RunningApplication app;
  app.processIdentifier = pid;
  app.executablePath.assign(buf, size_t(n));
  Bundle bundle = Bundle::forExecutable(app.executablePath);
  if (bundle.isApplication()) {
    app.bundlePath = bundle.bundlePath();
    app.bundleIdentifier = bundle.bundleIdentifier();
    app.localizedName = bundle.displayName();
  } else {
    app.localizedName = std::filesystem::path(app.executablePath).filename().string();
  }
  return app;
}

}  // namespace

std::vector<RunningApplication> RunningApplication::all() {
  std::vector<RunningApplication> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (auto app = readProcess(pid)) out.push_back(std::move(*app));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.processIdentifier < b.processIdentifier;
  });
  return out;
}

std::optional<RunningApplication> RunningApplication::withProcessIdentifier(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readProcess(pid);
}

}  // namespace workspace
