#pragma once
// The devices attached to a machine, in attach order, under their own lock. The lock is never
// held while a device runs: the exit path only finds the device (and rebuilds its route table)
// under it.
#include <memory>
#include <mutex>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz {

class MMIODeviceList {
 public:
  using List = std::vector<std::shared_ptr<MMIODevice>>;

  void attach(std::shared_ptr<MMIODevice> device) {
    std::lock_guard<std::mutex> lock(lock_);
    list_.push_back(std::move(device));
  }
  List copy() const {
    std::lock_guard<std::mutex> lock(lock_);
    return list_;
  }
  // Calls `look(list)` under the lock and returns what it returns.
  template <class Look>
  auto withLocked(Look&& look) const {
    std::lock_guard<std::mutex> lock(lock_);
    return look(list_);
  }

 private:
  mutable std::mutex lock_;
  List list_;
};

}  // namespace davoz
