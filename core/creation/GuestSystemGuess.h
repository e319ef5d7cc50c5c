#pragma once
// The guest system a VM's name and disc file names point to: the control center shows it on the
// VM's card and finds VMs by it, and a new VM's configuration takes its guest operating system
// from it, so the two always agree.
#include <string>
#include <vector>

#include "core/library/VMConfig.h"

namespace kelto {

// "Windows 10", "Ubuntu", "Debian", "Fedora", "Linux" or, when none of their words shows in the
// name or the file names of the discs, "Windows 11".
std::string guessedGuestSystem(const std::string& name, const std::vector<std::string>& isoPaths);
// Linux for the Linux systems above, Windows for the others.
VMGuestOS guessedGuestOS(const std::string& name, const std::vector<std::string>& isoPaths);

}  // namespace kelto
