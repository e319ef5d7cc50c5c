#pragma once
// Runs the runner's own commands in the guest through the agent. The guest exec host plays it;
// a run without guest execution answers every command as one without an agent does.
//
// Any thread; the completion runs on the implementer's queue, not the caller's.
#include <cstdint>
#include <functional>
#include <string>

#include "vmm/agent/GuestExecMessages.h"

namespace pivla {

class GuestCommands {
 public:
  using Completion = std::function<void(const davoz::GuestExecResult&)>;
  virtual ~GuestCommands() = default;
  virtual void runCommand(const std::string& command, const std::string& shell, int64_t timeoutMs,
                          Completion completion) = 0;
};

}  // namespace pivla
