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

#include <fcntl.h>
#include <spawn.h>

#include <utility>
#include <sys/wait.h>

extern char** environ;

namespace kelto::rctest {

// A child process with pipes on its standard input (closing it lets the child end) and output.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;

  static Child spawn(const std::vector<std::string>& args, char** envp = environ) {
    Child child;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&child.pid, argv[0], &fa, nullptr, argv.data(), envp) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    child.input = in[1];
    child.output = out[0];
    return child;
  }
  std::string readLine() const {
    std::string line;
    char c;
    while (::read(output, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int finish() {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    input = output = -1;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      finish();
      pid = std::exchange(o.pid, -1);
      input = std::exchange(o.input, -1);
      output = std::exchange(o.output, -1);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { finish(); }
};

// A session bus started by dbus-run-session for one test. Its policy lets every user connect, so
// a process of another uid can post on it. The bus ends when its placeholder child (cat on our
// pipe) does.
class SessionBus {
 public:
  SessionBus() {
    writeText(dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir=" + dir_.path() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow own=\"*\"/><allow receive_sender=\"*\"/></policy>"
                  "</busconfig>\n");
    session_ = Child::spawn({"dbus-run-session", "--config-file=" + dir_ / "bus.conf", "--", "sh", "-c",
                             "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat"});
    address_ = session_.readLine();
  }
  const std::string& address() const { return address_; }

 private:
  base::testing::ScratchDir dir_{"kelto-session-bus"};
  Child session_;
  std::string address_;
};

}  // namespace kelto::rctest
