#pragma once
// File-system failures in the tool's own words: the C++ library's English texts
// ("filesystem error: ...") never reach the user.
#include <exception>
#include <optional>
#include <string>

namespace dravo {

// A short Turkish reason for an errno value ("diskte yer kalmadı"); the system's text for the
// rare ones.
std::string fileErrorReason(int err);
// "<path>: <reason>" for a file-system or system error, nothing for any other exception.
std::optional<std::string> fileErrorMessage(const std::exception& e);
// Why a VM of this name cannot have its bundle folder "<name>.vm" in `root` (a folder name longer
// than the volume allows), or nothing.
std::optional<std::string> bundleNameError(const std::string& root, const std::string& name);

}  // namespace dravo
