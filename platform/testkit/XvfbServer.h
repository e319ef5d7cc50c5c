#pragma once
// Tests on a real X display start their own Xvfb with this, stopped by its own pid at the end.
// The server picks a free display itself and names it on a pipe: a test that chose the first
// free number by looking could pick the one another test's server was taking at that moment,
// and then find that other server's socket and draw on its screen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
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
  // the set-up installs it (`setupHint` names where). `screen` is WIDTHxHEIGHTxDEPTH.
  bool start(const std::string& setupHint, const std::string& screen = "1280x1024x24") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid = -1;
      ADD_FAILURE() << "Xvfb is part of the set-up (" << setupHint << ")";
      return false;
    }
    // The number comes once the server listens; a server that cannot start closes the pipe.
    std::string number;
    bool named = false;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) break;
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        named = !number.empty();
        break;
      }
      number += c;
    }
    ::close(fds[0]);
    if (!named) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      return false;
    }
    display = ":" + number;
    return true;
  }
};

}  // namespace testkit
