#pragma once
// Watches a folder that may not exist yet: until it does, its nearest existing parent is
// watched, and the watch moves down as the missing folders appear. The handler runs on the
// given queue whenever an entry of the folder itself comes or goes, and once when the folder
// appears. A person's first start comes before the library folder exists; the command-line
// tool creates it, and its state folder, later.
#include <functional>
#include <memory>
#include <string>

#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"

namespace tavrin {

class FolderWatch : public std::enable_shared_from_this<FolderWatch> {
 public:
  static std::shared_ptr<FolderWatch> make(std::string folder, std::shared_ptr<runloop::DispatchQueue> queue,
                                           std::function<void()> handler);
  ~FolderWatch();
  // Whether the folder itself (not a parent) is watched now.
  bool watchingFolder() const { return watchingFolder_; }

 private:
  FolderWatch(std::string folder, std::shared_ptr<runloop::DispatchQueue> queue, std::function<void()> handler);
  void arm();
  void fired();

  std::string folder_;
  std::shared_ptr<runloop::DispatchQueue> queue_;
  std::function<void()> handler_;
  std::shared_ptr<runloop::DispatchSource> source_;
  bool watchingFolder_ = false;
};

}  // namespace tavrin
