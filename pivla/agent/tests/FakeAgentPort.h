#pragma once
// The agent port as the guest's end sees it, in memory: what the host sends is kept as decoded
// messages; `guestSays` delivers a message (or raw bytes) to the host, `setOpen` opens or closes
// the port as the guest would.
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "vmm/agent/AgentCodec.h"
#include "vmm/agent/AgentPort.h"

namespace pivla::testing {

class FakeAgentPort : public davoz::AgentPort {
 public:
  bool send(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(lock_);
    if (!open_ || refuseSends) return false;
    for (auto& payload : framer_.push(bytes)) sent_.push_back(davoz::AgentCodec::decodeJSON(payload));
    return true;
  }
  bool isOpen() const override {
    std::lock_guard lock(lock_);
    return open_;
  }
  void setReceiveHandler(std::function<void(std::span<const uint8_t>)> handler) override {
    receive_ = std::move(handler);
  }
  void setOpenChangeHandler(std::function<void(bool)> handler) override { openChange_ = std::move(handler); }

  void setOpen(bool open) {
    {
      std::lock_guard lock(lock_);
      open_ = open;
    }
    if (openChange_) openChange_(open);
  }
  void guestSays(const davoz::AgentMessage& message) { guestSends(davoz::AgentCodec::frame(message)); }
  void guestSends(std::span<const uint8_t> bytes) {
    if (receive_) receive_(bytes);
  }
  void hello(int64_t version = 5) {
    setOpen(true);
    guestSays(davoz::AgentMessage{davoz::AgentMessage::Hello{version, "test"}});
  }

  std::vector<davoz::AgentMessage> sent() const {
    std::lock_guard lock(lock_);
    return sent_;
  }
  // The sent messages of one kind.
  template <typename T>
  std::vector<T> sentOf() const {
    std::vector<T> out;
    for (const auto& m : sent())
      if (auto* v = m.get<T>()) out.push_back(*v);
    return out;
  }
  void clearSent() {
    std::lock_guard lock(lock_);
    sent_.clear();
  }
  std::atomic<bool> refuseSends{false};

 private:
  mutable std::mutex lock_;
  bool open_ = false;
  davoz::AgentFramer framer_;
  std::vector<davoz::AgentMessage> sent_;
  std::function<void(std::span<const uint8_t>)> receive_;
  std::function<void(bool)> openChange_;
};

}  // namespace pivla::testing
