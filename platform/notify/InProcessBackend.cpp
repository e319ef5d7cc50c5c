#include "platform/notify/InProcessBackend.h"

#include <map>

namespace notify {

class InProcessBackend final : public DistributedBackend {
 public:
  InProcessBackend(std::shared_ptr<InProcessBus> bus, pid_t pid, uid_t uid)
      : bus_(std::move(bus)), pid_(pid), uid_(uid) {}

  void setDeliver(Deliver deliver) override {
    std::lock_guard lock(mutex_);
    deliver_ = std::move(deliver);
  }
  void subscribe(const std::optional<std::string>& name) override {
    std::lock_guard lock(mutex_);
    ++subscriptions_[name];
  }
  void unsubscribe(const std::optional<std::string>& name) override {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(name);
    if (it != subscriptions_.end() && --it->second <= 0) subscriptions_.erase(it);
  }
  void post(const std::string& name, const std::optional<std::string>& object,
            const UserInfo& userInfo) override {
    std::vector<std::shared_ptr<InProcessBackend>> members;
    {
      std::lock_guard lock(bus_->mutex_);
      for (auto& w : bus_->members_)
        if (auto m = w.lock()) members.push_back(m);
    }
    DistributedNotification note{name, object, userInfo, pid_, uid_};
    for (auto& m : members) m->receive(note);
  }

 private:
  void receive(const DistributedNotification& note) {
    Deliver deliver;
    {
      std::lock_guard lock(mutex_);
      if (!subscriptions_.count(std::nullopt) && !subscriptions_.count(note.name)) return;
      deliver = deliver_;
    }
    if (deliver) deliver(note);
  }

  std::shared_ptr<InProcessBus> bus_;
  pid_t pid_;
  uid_t uid_;
  std::mutex mutex_;
  Deliver deliver_;
  std::map<std::optional<std::string>, int> subscriptions_;
};

std::shared_ptr<DistributedBackend> InProcessBus::connect(pid_t pid, uid_t uid) {
  auto backend = std::make_shared<InProcessBackend>(shared_from_this(), pid, uid);
  std::lock_guard lock(mutex_);
  members_.push_back(backend);
  return backend;
}

}  // namespace notify
