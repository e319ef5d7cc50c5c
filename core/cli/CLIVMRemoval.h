#pragma once
// What the command-line tool may do before it deletes or renames a VM. Pure decisions; the
// caller stops the runner and the VM store moves or renames the bundle.
#include <optional>
#include <string>
#include <vector>

#include "core/cli/CLIVMStatus.h"
#include "core/library/VMBundle.h"

namespace kelto {

// A word the shell reads back as the same text: unchanged when it holds only letters, digits,
// "-", "_" and "." (or nothing), else single-quoted.
std::string shellQuoted(const std::string& word);

struct CLIVMRemoval {
  struct DeletePlan {
    enum class Kind { refuse, trash, stopThenTrash };
    Kind kind;
    std::string message;  // only for refuse
    bool operator==(const DeletePlan&) const = default;
  };

  static DeletePlan deletePlan(const std::string& name, CLIVMState state, bool force);
  // The configured disk and variable store when they lie outside the bundle folder, disk first.
  static std::vector<std::string> outsideFiles(const VMBundle& bundle);
  // The refusal message for a proposed new name, or nothing when it is acceptable.
  static std::optional<std::string> renameError(const std::string& oldName, const std::string& newName,
                                                const std::vector<std::string>& existing, bool bundleExists);
};

}  // namespace kelto
