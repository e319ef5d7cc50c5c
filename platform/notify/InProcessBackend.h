#pragma once
// An in-process bus for unit tests: every backend made on one bus sees the posts of the others
// (and its own), synchronously, with a sender identity that the test sets per backend.
#include <memory>
#include <mutex>
#include <vector>

#include "platform/notify/DistributedNotificationCenter.h"

namespace notify {

class InProcessBackend;

class InProcessBus : public std::enable_shared_from_this<InProcessBus> {
 public:
  static std::shared_ptr<InProcessBus> make() { return std::shared_ptr<InProcessBus>(new InProcessBus); }
  // A backend posting as the given process and user.
  std::shared_ptr<DistributedBackend> connect(pid_t pid, uid_t uid);

 private:
  friend class InProcessBackend;
  InProcessBus() = default;
  std::mutex mutex_;
  std::vector<std::weak_ptr<InProcessBackend>> members_;
};

}  // namespace notify
