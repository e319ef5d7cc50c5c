#pragma once
// The update guard as the window's menu uses it: the manual request for a pre-update snapshot
// (the control centre makes it), and why none can be made at all (the library's file system makes
// no file clones). The runner plays it over its update guard.
//
// Main thread.
#include <optional>
#include <string>

namespace pivla {

class UpdateGuardLink {
 public:
  virtual ~UpdateGuardLink() = default;
  virtual void requestSnapshot() = 0;
  // None: a snapshot can be made.
  virtual std::optional<std::string> backupUnavailable() const = 0;
};

}  // namespace pivla
