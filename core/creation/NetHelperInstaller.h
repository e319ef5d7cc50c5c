#pragma once
// Installs the network helper daemon once, as root: the install script shipped with the
// application runs through the platform's AppleScript interpreter "with administrator
// privileges", so the administrator password is asked by the platform's own dialog and never
// passes through the application. Blocks until the interpreter exits: never call it on the main
// thread.
#include <optional>
#include <string>

namespace kelto::NetHelperInstaller {

inline constexpr const char* interpreter = "/usr/bin/osascript";
inline constexpr const char* shell = "/bin/bash";
inline constexpr const char* prompt = "Tavrin ağ yardımcısını (kelto-netd) kurmak istiyor.";

// The daemon's socket exists and is a socket.
bool isInstalled();
// One single-quoted POSIX shell word.
std::string shellQuote(const std::string& s);
// The content of an AppleScript string literal.
std::string appleScriptEscape(const std::string& s);
std::string appleScript(const std::string& installer, const std::string& netd, const std::string& prompt);
// Nothing on success, otherwise the Turkish message for the user. `interpreterPath` replaces the
// platform's interpreter (tests).
std::optional<std::string> run(const std::string& installer, const std::string& netd,
                               const std::string& interpreterPath = interpreter);

}  // namespace kelto::NetHelperInstaller
