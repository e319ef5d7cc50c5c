#pragma once
// Test-only: an in-process network that interfaces join instead of a TAP device, so that the
// answer of the start, the frames arriving from the network and the frames written to it are
// in the test's hands.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/vmnet/Vmnet.h"

namespace vmnettest {

class InProcessNetwork {
 public:
  // What a start answers. Without a handle the handler is never called.
  struct Answer {
    bool handle = true;
    vmnet_return_t status = VMNET_SUCCESS;
    std::optional<vmnet_dictionary> params;
  };

  void setAnswer(Answer answer);
  // The description of the most recent start.
  std::optional<vmnet_dictionary> lastDescription() const;
  int starts() const;
  int stops() const;

  // Queues frames for the interface and raises one packets-available event on its queue.
  void deliver(std::vector<std::vector<uint8_t>> frames);
  // How many frames each vmnet_read returned, in call order.
  std::vector<int> readCounts() const;
  // Frames the interface wrote, oldest first, after waiting up to `seconds` for `count` of them.
  std::vector<std::vector<uint8_t>> written(size_t count = 0, double seconds = 0) const;
  // Waits until the event queue has run everything posted to it so far.
  void settle() const;

 private:
  friend struct NetworkAccess;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Answer answer_;
  std::optional<vmnet_dictionary> description_;
  int starts_ = 0;
  int stops_ = 0;
  std::deque<std::vector<uint8_t>> pending_;
  std::vector<std::vector<uint8_t>> written_;
  std::vector<int> readCounts_;
  std::weak_ptr<vmnet_interface> current_;
};

// While a network is installed, every start joins it. Installing replaces the previous one.
void install(std::shared_ptr<InProcessNetwork> network);
void uninstall();

}  // namespace vmnettest
