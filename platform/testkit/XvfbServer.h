#pragma once
// Tests on a real X display start their own Xvfb with this: on the first free display number
// from `firstDisplay` (tests running at the same time start from different numbers), stopped by
// its own pid at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace testkit {

struct XvfbServer {
  pid_t pid = -1;
  std::string display;

  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // False when the machine refuses to start an X server; a missing Xvfb is a test failure, since
  // the set-up installs it (`setupHint` names where).
  bool start(int firstDisplay, const std::string& setupHint) {
    int n = firstDisplay;
    while (n < firstDisplay + 200 &&
           (exists("/tmp/.X11-unix/X" + std::to_string(n)) || exists("/tmp/.X" + std::to_string(n) + "-lock")))
      ++n;
    display = ":" + std::to_string(n);
    std::vector<std::string> args{"Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid = -1;
      ADD_FAILURE() << "Xvfb is part of the set-up (" << setupHint << ")";
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      if (exists("/tmp/.X11-unix/X" + display.substr(1))) return true;
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
};

}  // namespace testkit
