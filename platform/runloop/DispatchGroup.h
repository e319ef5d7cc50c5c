#pragma once
// A count of outstanding work with completion callbacks and a timed wait on the loop's clock.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runloop/DispatchQueue.h"

namespace runloop {

class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
 public:
  static std::shared_ptr<DispatchGroup> make();
  void enter();
  void leave();
  // Runs work on the queue as a member of the group.
  void async(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> work);
  // Runs work on the queue once the group is empty (at once when it is empty now).
  void notify(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> work);
  // Waits until the group is empty or `seconds` of the loop's clock pass (absent: forever);
  // true when it emptied. On the main thread of a test loop the wait drives the loop.
  bool wait(std::optional<double> seconds = std::nullopt);

 private:
  DispatchGroup() = default;
  bool emptyNow();

  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> waiting_;
};

}  // namespace runloop
