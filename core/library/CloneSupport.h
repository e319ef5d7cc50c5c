#pragma once
// Whether a library's file system makes file clones. Snapshots, clones and the pre-update backup
// are clones of the VM's files with no fall-back to copying, so where the file system cannot
// clone (ext4, tmpfs) their commands are offered disabled, with the text below, before anyone
// tries. Each folder is asked once, by cloning a small temporary file in it; the answer is kept.
//
// Main thread (or one owner) only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelto {

class CloneSupport {
 public:
  // What the probe found for a folder: none when it could not tell (the folder is missing or
  // not writable), which is not kept.
  using Probe = std::function<std::optional<bool>(const std::string& folder)>;

  // The text shown where those commands are disabled or fail for this reason.
  static const char* const unsupportedText;

  explicit CloneSupport(Probe probe = probeFolder);
  static std::shared_ptr<CloneSupport> make(Probe probe = probeFolder);

  // Whether files in `folder` can be cloned; true while the probe cannot tell.
  bool supported(const std::string& folder);
  // Clones a temporary file in `folder` (FICLONE) and removes both again.
  static std::optional<bool> probeFolder(const std::string& folder);

 private:
  Probe probe_;
  std::map<std::string, bool> answers_;
};

}  // namespace kelto
