#pragma once
// The records outside a VM's bundle that name the VM: the URL routes file (routes lead to a VM by
// its name) and the per-Windows-application shim bundles (their manifests name the VM and its
// bundle path). A rename moves the routes and shims to the new name; a removal deletes them.
// Nothing here fails loudly: what cannot be done is simply not counted.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/library/VMNameReferences.h"

namespace kelto {

class VMNameReferenceFiles : public VMNameReferences {
 public:
  static constexpr const char* routesFileName = "url-schemes.json";
  static constexpr const char* shimRootFolderName = "kelto Windows Uygulamaları";
  static constexpr const char* shimManifestName = "shim.json";
  static constexpr const char* shimRootEnv = "HV_APP_SHIMS_DIR";

  std::optional<std::string> routesFile;
  std::optional<std::string> shimRoot;
  // Told each shim bundle after a rename rewrote (and moved) it.
  std::function<void(const std::string& bundle)> registerBundle;

  VMNameReferenceFiles(std::optional<std::string> routesFile, std::optional<std::string> shimRoot,
                       std::function<void(const std::string&)> registerBundle = nullptr)
      : routesFile(std::move(routesFile)), shimRoot(std::move(shimRoot)), registerBundle(std::move(registerBundle)) {}

  // The user's own files. This platform has no application registry, so nothing is registered.
  static std::shared_ptr<VMNameReferenceFiles> standard(const std::map<std::string, std::string>& env,
                                                        const std::string& home);

  Outcome renameVM(const std::string& from, const std::string& to, const std::optional<std::string>& oldBundlePath,
                   const std::optional<std::string>& newBundlePath) override;
  Outcome removeVM(const std::string& name, const std::optional<std::string>& bundlePath) override;

  static std::string fileName(const std::string& name);
  static std::string vmFolderName(const std::string& name);
};

// Makes the VM store use runner control's name references and Dock-application cleaner.
void registerRunnerControlHooks();

}  // namespace kelto
