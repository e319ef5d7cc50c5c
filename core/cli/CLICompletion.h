#pragma once
// The zsh completion script, generated from the command table so that a new command or option
// reaches completion without separate work. VM and snapshot names come from the tool itself.
#include <string>

namespace kelto::CLICompletion {

std::string zsh();

}  // namespace kelto::CLICompletion
