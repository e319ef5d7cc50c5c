#pragma once
// How a VM's last run ended, kept in the command-line state folder by whoever ran it (the tool's
// supervisor or the control center), so that the other one can tell a crash from a shutdown.
// Written when a run ends, removed when the next one starts. A missing or malformed file says
// nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cli/CLIStateFolder.h"

namespace kelto {

struct CLIRunEnd {
  int32_t status = 0;       // the runner's exit status, or the negated signal number
  bool unexpected = false;  // nobody asked for this end

  // "<status> crash" or "<status> end" and a line end.
  std::string line() const;
  static std::optional<CLIRunEnd> parse(std::string_view text);

  static std::string path(const CLIPaths& paths, const VMBundle& bundle);
  static std::optional<CLIRunEnd> read(const CLIPaths& paths, const VMBundle& bundle);
  // Under a temporary name, then renamed; a failure is ignored.
  static void write(const CLIPaths& paths, const VMBundle& bundle, const CLIRunEnd& end);
  static void remove(const CLIPaths& paths, const VMBundle& bundle);

  // The words after the VM's name: " beklenmedik şekilde sonlandı (kod N). Ayrıntı: <log>".
  static std::string crashText(int32_t status, const std::string& logPath);

  bool operator==(const CLIRunEnd&) const = default;
};

}  // namespace kelto
