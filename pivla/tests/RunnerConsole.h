#pragma once
// Runs the runner as a child process with its console on pipes: waits for texts on standard
// output, types on standard input, sends signals, collects standard error into a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/ConsoleText.h"
#include "base/testing/ReadFile.h"

extern char** environ;

namespace pivla::testing {

class RunnerConsole {
 public:
  using Clock = std::chrono::steady_clock;

  // `env` adds to (or, with an empty optional, removes from) the test's environment.
  RunnerConsole(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env,
                const std::string& stderrPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      auto eq = s.find('=');
      if (eq != std::string::npos) merged[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        merged[k] = *v;
      } else {
        merged.erase(k);
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    start_ = Clock::now();
  }

  ~RunnerConsole() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return out_; }
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // Whether `text` appears after the previous match within the time; the match moves on.
  bool waitFor(const std::string& text, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (auto match = base::testing::findConsoleText(out_, text, seen_); match.found()) {
        seen_ = match.end;
        return true;
      }
      auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0 || !pump(left)) return false;
    }
  }

  // The output from the previous match up to `text`, or nothing.
  std::optional<std::string> readUntil(const std::string& text, double seconds) {
    const size_t from = seen_;
    if (!waitFor(text, seconds)) return std::nullopt;
    return out_.substr(from, seen_ - from);
  }

  void type(const std::string& text) {
    // The console takes a byte every 2 ms; the pipe holds far more than any command.
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      // A broken pipe shows up as the runner's exit.
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, reading the rest of the output; nothing when it did not end in time.
  std::optional<int> exitStatus(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        while (pump(0.05)) {
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pump(std::min(left, 0.1));
    }
    return status_;
  }

 private:
  // Reads what is there within the time; false at end of output.
  bool pump(double seconds) {
    pollfd p{stdout_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(seconds * 1000));
    if (r <= 0) return r == 0 && seconds > 0;
    char buffer[65536];
    ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string out_;
  size_t seen_ = 0;
  std::optional<int> status_;
  Clock::time_point start_;
};

using base::testing::readText;

}  // namespace pivla::testing
