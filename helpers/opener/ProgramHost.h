#pragma once
// The real surroundings of the opener and the shim launcher: the session's distributed
// notifications, the workspace, modal alerts, child processes and the application object.
#include <functional>
#include <string>
#include <vector>

#include "helpers/opener/StartVMHandshake.h"

namespace keltoopener {

// `prepare` runs before every alert (activate; or accessory first, then activate).
HandshakeHost programHandshakeHost(std::function<void()> prepare);
// Starts a program with standard input from the null device and, with `quiet`, its output
// streams there too; throws std::system_error.
void startDetached(const std::string& path, const std::vector<std::string>& args, bool quiet);
// A modal alert; when nobody can answer it (see canAnswerModally) its text goes to standard
// error instead and the call returns at once.
void showAlert(const std::string& message, const std::string& informative);
// A launch argument as a document: a relative path to an existing item (as a shell hands it over)
// becomes absolute; anything else (absolute paths, URLs, other words) stays as it is.
std::string documentArgument(const std::string& argument);
// Whether somebody can answer a modal question: the program started with a display, or an
// answerer stands in for the person.
bool canAnswerModally();

}  // namespace keltoopener
