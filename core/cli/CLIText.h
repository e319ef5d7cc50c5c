#pragma once
// Small text and path rules shared inside the command-line library.
#include <string>

namespace kelto::clitext {

// Spaces and tabs removed from both ends; line breaks stay.
std::string trimSpacesAndTabs(const std::string& s);
// "." and ".." components removed lexically, relative paths taken from the current folder, no
// trailing slash.
std::string standardizedPath(const std::string& path);

}  // namespace kelto::clitext
