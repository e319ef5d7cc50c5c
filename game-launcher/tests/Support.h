/*
 * Wraps plain POSIX and standard library calls so that a test can lay out files, run a command and
 * check the result in a few lines. Words that go into a command line pass through q first, because
 * shell hands its text to sh as it is. The server object owns a child process: its constructor
 * returns once the child has printed its port, and its destructor ends and reaps that child.
 */
#pragma once
// Helpers shared by the launcher tests: files, shell commands and a loopback HTTP server.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "base/testing/ScratchDir.h"
#include "game-launcher/GameLauncherError.h"

namespace gamelauncher {
// GoogleTest finds PrintTo through the namespace of the argument's type, so this overload has to
// sit in gamelauncher and not in testing.
inline void PrintTo(const GameLauncherError& e, std::ostream* os) { *os << e.description(); }
}  // namespace gamelauncher

namespace gamelauncher::testing {

using base::testing::ScratchDir;
namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path& p, const std::string& data, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  {
    // The inner block closes the stream, and so flushes it, before the mode is changed. chmod
    // ignores the umask, so 0755 ends up as exactly 0755.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(p.c_str(), mode);
}

// Single-quotes a path for sh.
inline std::string q(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellResult {
  int status;
  std::string output;
};

// Runs `command` with sh; standard error is folded into the output.
inline ShellResult shell(const std::string& command) {
  // The parentheses make the redirection cover a whole list: for "a; b" the errors of both
  // commands are captured.
  std::string full = "(" + command + ") 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A shell ended by a signal has no exit status and is reported as -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// python3's http.server on 127.0.0.1 and a port the kernel picks, serving one folder.
class LoopbackHTTPServer {
 public:
  explicit LoopbackHTTPServer(const fs::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::close(fds[0]);
      ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
              "--directory", root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    std::string line;
    // Reading single bytes stops right after the first line. The parent has closed its own write
    // end by now, so a child that exits early gives end of file here and not a hang.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    auto at = line.find("port ");
    if (at == std::string::npos) throw std::runtime_error("http.server did not start: " + line);
    // Skipping the five characters of "port " leaves "40123 (http...", and stoi stops at the
    // space.
    port_ = std::stoi(line.substr(at + 5));
  }
  ~LoopbackHTTPServer() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // A copy would signal and reap the same child twice.
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace gamelauncher::testing
