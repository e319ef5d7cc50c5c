#pragma once
// Shared by the runner-control tests: a scratch store with one VM bundle, copies of the fake
// runner under the names it plays, and readers of what the fake recorded.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "core/library/VMBundle.h"

namespace kelto::rctest {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Copies the fake runner to `path` (folders created), executable.
inline std::string installFake(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(FAKE_PIVLA, path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

// What one run of the fake recorded.
struct FakeRun {
  int32_t pid = 0;
  std::vector<std::string> argv;
  std::string stdinTarget;
  std::map<std::string, std::string> env;
  bool has(const std::string& key) const { return env.count(key) > 0; }
  std::string at(const std::string& key) const {
    auto it = env.find(key);
    return it == env.end() ? "<absent>" : it->second;
  }
};

inline std::optional<FakeRun> readRun(const std::string& fakeDir, int n) {
  std::ifstream in(fakeDir + "/run-" + std::to_string(n) + ".txt");
  if (!in) return std::nullopt;
  FakeRun run;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("pid ", 0) == 0) run.pid = std::stoi(line.substr(4));
    if (line.rfind("argv ", 0) == 0) run.argv.push_back(line.substr(5));
    if (line.rfind("stdin ", 0) == 0) run.stdinTarget = line.substr(6);
    if (line.rfind("env ", 0) == 0) {
      std::string kv = line.substr(4);
      size_t eq = kv.find('=');
      run.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  return run;
}

inline int countRuns(const std::string& fakeDir) {
  int n = 0;
  while (exists(fakeDir + "/run-" + std::to_string(n + 1) + ".txt")) ++n;
  return n;
}

inline int countLines(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line == text) ++n;
  return n;
}

// The process state letter from /proc (R, S, T, Z, ...), or 0.
inline char procState(int32_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A store with one Windows VM "Win" whose runner is the fake, its recordings in `fakeDir`.
struct Store {
  base::testing::ScratchDir dir{"kelto-runner"};
  std::string root = dir / "store";
  std::string fakeDir = dir / "fake";
  std::string pivla = installFake(dir / "bin/pivla");
  VMBundle bundle;

  Store() {
    std::filesystem::create_directories(fakeDir);
    VMConfig config;
    config.name = "Win";
    config.network = VMNetworkMode::none;
    config.autoUpdateTools = false;
    config.extraEnv = {{"FAKE_PIVLA_DIR", fakeDir}, {"KELTO_VM_DOCK_APP", "0"}};
    bundle = VMBundle(root + "/Win.vm", config);
    bundle.save();
    writeText(bundle.diskURL(), "disk");
  }
  void script(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    writeText(fakeDir + "/script", text);
  }
  std::string log() const { return readText(bundle.url + "/pivla.log"); }
};

}  // namespace kelto::rctest
