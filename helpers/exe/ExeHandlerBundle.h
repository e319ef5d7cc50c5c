#pragma once
// The handler application bundle through which the file manager opens Windows files with the
// opener, and its registration with the user's application registry.
//
// Layout of a bundle B: B/Contents/Info.plist (the dictionary of infoPlist as an XML property
// list), B/Contents/MacOS/kelto-exe (a copy of the opener, mode 0755) and
// B/Contents/Resources/WindowsDocument.icns (the generic Windows document icon).
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helpers/exe/ExeCommandLine.h"
#include "platform/workspace/ApplicationRegistry.h"
#include "vmm/integration/WindowsExecutable.h"

namespace keltoexe {

class ExeHandlerBundle final : public HandlerBundle {
 public:
  using DocType = davoz::WindowsExecutable::DocType;
  static const std::vector<DocType>& docTypes() { return davoz::WindowsExecutable::docTypes(); }

  static inline const std::string name = "kelto Windows Programları";
  static inline const std::string kBundleID = "com.kelto.exe";
  static inline const std::string executableName = "kelto-exe";

  static nlohmann::json infoPlist(const std::string& version);
  // True for a file that begins as a program of this platform (ELF) or as a 64-bit or universal
  // Mach-O file, either byte order; false for anything shorter than four bytes or unreadable.
  static bool isProgramImage(const std::string& path);

  explicit ExeHandlerBundle(std::shared_ptr<workspace::ApplicationRegistry> registry);

  std::string bundleID() const override { return kBundleID; }
  // The home folder + "Applications/kelto Windows Programları.app", computed on every call.
  std::string defaultLocation() const override;
  // Writes the bundle into `folder` unless the one there is already up to date; an existing
  // bundle is swapped for a complete new one in one step. Throws for an invalid binary
  // ("geçersiz ikili: <path>") and passes file-system errors on.
  Installed install(const std::string& binary, const std::string& folder) override;
  int32_t registerBundle(const std::string& bundle) override;
  std::vector<std::string> makeDefaultHandler() override;
  bool isDefaultHandler() override;

 private:
  std::shared_ptr<workspace::ApplicationRegistry> registry_;
};

}  // namespace keltoexe
