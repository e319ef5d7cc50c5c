#pragma once
// Application bundles: a folder "<Name>.app" holding "Contents/Info.plist", its executable in
// "Contents/MacOS", resources in "Contents/Resources" and helper programs in "Contents/Helpers".
// A program that is not inside such a folder (a bare executable) has a bundle too: its
// executable's folder, with no identifier, no information dictionary, no resources and no
// helpers.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace workspace {

class Bundle {
 public:
  // The running program's bundle, worked out once from its executable (/proc/self/exe).
  static const Bundle& main();
  // The bundle of the program at `executablePath` (symbolic links are not resolved here):
  // "<B>.app/Contents/MacOS/<name>" belongs to the application bundle B.app; anything else is
  // a bare executable whose bundle is its folder.
  static Bundle forExecutable(const std::string& executablePath);
  // The application bundle at `path`, its Info.plist read now (an unreadable or malformed one
  // reads as an empty dictionary). Nothing when `path` is not a folder whose name ends in ".app".
  static std::optional<Bundle> application(const std::string& path);

  const std::string& bundlePath() const { return path_; }
  // True for an application bundle, false for a bare executable's folder.
  bool isApplication() const { return application_; }
  // "CFBundleIdentifier" when it is a non-empty string.
  std::optional<std::string> bundleIdentifier() const;
  // Always an object; empty for a bare executable.
  const nlohmann::json& infoDictionary() const { return info_; }
  // "CFBundleDisplayName", else "CFBundleName", else the folder's name without ".app".
  std::string displayName() const;

  // "Contents/MacOS/" + "CFBundleExecutable"; for a bare executable, the executable itself.
  std::optional<std::string> executablePath() const;
  // A program named `name` in "Contents/Helpers", then in "Contents/MacOS", that the user may
  // run. The install-tree test finds the installed helpers with it.
  std::optional<std::string> pathForAuxiliaryExecutable(const std::string& name) const;

 private:
  Bundle() = default;
  std::optional<std::string> contentsPath() const;

  std::string path_;
  bool application_ = false;
  std::optional<std::string> bareExecutable_;
  nlohmann::json info_ = nlohmann::json::object();
};

}  // namespace workspace
