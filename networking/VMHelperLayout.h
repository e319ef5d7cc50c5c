#pragma once
// Where the runner and the other helper executables lie relative to the application bundle.
// Pure path arithmetic: nothing here touches the file system.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vmnetd {

namespace VMHelperLayout {

inline constexpr const char* executableName = "pivla";
inline constexpr const char* helpersDirEnv = "HV_HELPERS_DIR";

std::string helperAppName(const std::string& mainAppName);
std::optional<std::filesystem::path> enclosingApp(const std::filesystem::path& executable);
std::filesystem::path helpersDir(const std::filesystem::path& executable, const std::map<std::string, std::string>& env);
std::optional<std::filesystem::path> controlApp(const std::filesystem::path& helpersDir);

}  // namespace VMHelperLayout

}  // namespace vmnetd
