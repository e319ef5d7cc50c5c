#pragma once
// A scripted guest: each command run waits in `runs` with its completion until the test answers it.
#include <cstdint>
#include <deque>
#include <string>

#include "pivla/agent/GuestCommands.h"

namespace pivla {

class FakeGuestCommands : public GuestCommands {
 public:
  struct Run {
    std::string command, shell;
    int64_t timeoutMs = 0;
    Completion completion;
  };
  void runCommand(const std::string& command, const std::string& shell, int64_t timeoutMs,
                  Completion completion) override {
    runs.push_back({command, shell, timeoutMs, std::move(completion)});
  }

  std::deque<Run> runs;
};

}  // namespace pivla
