#pragma once
// What the VM store asks of the records outside the library that name a VM: the URL routes and
// application shims (renamed or removed with the VM), and the per-VM Dock-application copies
// (removed when the VM's folder moves or goes). Both belong to runner control, which supplies
// the real ones; the store sees only these interfaces.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelto {

class VMNameReferences {
 public:
  struct Outcome {
    int routes = 0;
    int shims = 0;
    bool operator==(const Outcome&) const = default;
  };

  virtual ~VMNameReferences() = default;
  // Never throw; what fails is not counted.
  virtual Outcome removeVM(const std::string& name, const std::optional<std::string>& bundlePath) = 0;
  virtual Outcome renameVM(const std::string& from, const std::string& to,
                           const std::optional<std::string>& oldBundlePath,
                           const std::optional<std::string>& newBundlePath) = 0;

  // The updater over the user's own routes file and shim folder, made by runner control; the
  // store uses it for the default library only. Nothing until runner control registers a maker.
  using Maker = std::function<std::shared_ptr<VMNameReferences>(const std::map<std::string, std::string>& env,
                                                                const std::string& home)>;
  static std::shared_ptr<VMNameReferences> standard(const std::map<std::string, std::string>& env,
                                                    const std::string& home);
  static void registerStandard(Maker maker);
};

// Removes the per-VM Dock-application copies of the VM whose bundle was at the given path.
// Never throws.
using VMDockAppCleaner = std::function<void(const std::string& vmPath)>;

namespace VMDockAppCleaners {
// Calls the cleaner runner control has registered, if any, at the time of the call.
VMDockAppCleaner defaultCleaner();
void registerDefaultCleaner(VMDockAppCleaner cleaner);
}  // namespace VMDockAppCleaners

}  // namespace kelto
