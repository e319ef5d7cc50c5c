#pragma once
// The library of VM bundles: one root folder whose "<name>.vm" entries are the VMs. Lists them,
// creates a VM with an empty sparse disk, wraps an existing disk, saves a changed configuration
// (moving the folder when the name changes), clones a VM by file clones and moves a VM to the
// trash. Every operation runs on the caller's thread and reads the disk afresh.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/KeltoCoreError.h"
#include "core/library/VMBundle.h"
#include "core/library/VMNameReferences.h"

namespace kelto {

class VMStore {
 public:
  // Moves one item to the trash; throws what the trash refuses with.
  using TrashOperation = std::function<void(const std::string& path)>;

  // Without name references, a store over the default library uses the standard updater and
  // any other store leaves routes and shims alone.
  VMStore(std::string root, std::shared_ptr<VMNameReferences> nameReferences, TrashOperation trash,
          VMDockAppCleaner dockApps = VMDockAppCleaners::defaultCleaner());

  static std::string defaultRoot();  // "~/kelto-vms"
  // A root named relative to this process's working folder, made absolute there: the bundle paths,
  // the state folder and the defaults keys derived from it are read by other processes.
  static std::string absoluteRoot(const std::string& root);
  static TrashOperation systemTrash();

  const std::string& root() const { return root_; }
  const std::shared_ptr<VMNameReferences>& nameReferences() const { return nameReferences_; }

  // Every decodable "<name>.vm" of the root, in the Finder's order of their names. Never fails.
  std::vector<VMBundle> list() const;
  // The first listed VM whose disk is the file at `diskPath` (symbolic links resolved on both
  // sides); two VMs over one disk image would write into each other's guest.
  std::optional<VMBundle> vmUsingDisk(const std::string& diskPath) const;
  // A "<name>.vm" folder whose configuration is there but cannot be read or decoded.
  struct UnreadableBundle {
    std::string url;
    std::string error;  // why, as the reader said it
    bool operator==(const UnreadableBundle&) const = default;
  };
  struct Listing {
    std::vector<VMBundle> bundles;            // as list()
    std::vector<UnreadableBundle> unreadable;  // in the order of their folder names
  };
  // list() together with the folders that look like VMs but whose configuration fails, so that
  // a listing can show them with their error instead of leaving them out. Never fails.
  Listing listAll() const;
  std::string bundleURL(const std::string& name) const;

  VMBundle create(const VMConfig& config, int64_t diskGB) const;
  static void createSparseFile(const std::string& path, uint64_t bytes);
  VMBundle importExisting(const std::string& name, const std::string& diskPath, const std::string& varsPath,
                          int64_t cpus, int64_t memoryMB, const std::vector<std::string>& isoPaths,
                          VMNetworkMode network, VMGuestOS guestOS = VMGuestOS::windows) const;
  std::optional<VMBundle> importDefaultWin11IfNeeded(const std::string& home) const;
  VMBundle save(const VMBundle& bundle, const VMConfig& config) const;
  void deleteVM(const VMBundle& bundle) const;

  std::optional<std::string> cloneNameError(const std::string& name) const;
  static std::string suggestedCloneName(const std::string& source, const std::vector<std::string>& existing);
  VMBundle clone(const VMBundle& source, const std::string& name) const;

  // Bytes available to the user on the volume of `path`; nothing when it cannot be asked.
  static std::optional<int64_t> freeDiskSpace(const std::string& path);

 private:
  std::string root_;
  std::shared_ptr<VMNameReferences> nameReferences_;
  TrashOperation trash_;
  VMDockAppCleaner dockApps_;
};

}  // namespace kelto
