#pragma once
// Where a Windows program opened on the host goes: a VM (with the request to write and whether
// that VM has to be started), the native runner, or nowhere with a reason.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vmm/integration/ExeRunRequest.h"
#include "vmm/integration/ExeVMRecord.h"
#include "vmm/integration/WindowsExecutable.h"

namespace davoz {

struct ExeOpenDecision {
  struct VM {
    ExeRunRequest request;
    ExeVMRecord record;
    bool startVM = false;
    bool operator==(const VM&) const = default;
  };
  struct Native {
    std::string path;
    bool operator==(const Native&) const = default;
  };
  struct Reject {
    std::string reason;
    bool operator==(const Reject&) const = default;
  };
  std::variant<VM, Native, Reject> value;
  bool operator==(const ExeOpenDecision&) const = default;
};

struct ExeOpenPlanner {
  static ExeOpenDecision decide(const std::string& path, const ExeRouter& router,
                                const std::vector<std::pair<ExeVMRecord, bool>>& records,
                                const std::optional<std::string>& preferredVM, bool elevate, double now);
};

}  // namespace davoz
