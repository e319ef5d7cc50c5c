#pragma once
// A program a test started and talks to line by line: its standard output read a line at a
// time, lines written to its standard input. Stopped by its own pid at the end.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/proc/Process.h"

namespace testkit {

struct TalkingChild {
  proc::Child child;
  std::string buffered;

  TalkingChild() = default;
  TalkingChild(const TalkingChild&) = delete;
  TalkingChild& operator=(const TalkingChild&) = delete;

  // The next line of output, waiting up to `limit`; none once the output ends or time is up.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child.outputPipe() < 0) return std::nullopt;
      pollfd p{child.outputPipe(), POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(child.outputPipe(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, size_t(n));
    }
  }

  void say(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(child.inputPipe(), l.data(), l.size());
  }

  ~TalkingChild() {
    if (child.valid()) {
      child.signal(SIGTERM);
      child.wait();
    }
  }
};

}  // namespace testkit
