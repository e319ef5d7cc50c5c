#include "platform/notify/NotificationCenter.h"

#include <atomic>
#include <vector>

namespace notify {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter& NotificationCenter::workspaceCenter() {
  static NotificationCenter center;
  return center;
}

ObserverToken NotificationCenter::addObserver(std::optional<std::string> name, const void* object,
                                              std::shared_ptr<runloop::DispatchQueue> queue,
                                              std::function<void(const Notification&)> block) {
  std::lock_guard lock(mutex_);
  ObserverToken token = next_++;
  observers_.emplace(token, Observer{std::move(name), object, std::move(queue),
                                     std::make_shared<std::function<void(const Notification&)>>(
                                         std::move(block)),
                                     std::make_shared<std::atomic<bool>>(true)});
  return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  Observer drop;
  std::lock_guard lock(mutex_);
  auto it = observers_.find(token);
  if (it == observers_.end()) return;
  it->second.alive->store(false);
  drop = std::move(it->second);
  observers_.erase(it);
}

void NotificationCenter::post(const std::string& name, const void* object, UserInfo userInfo) {
  std::vector<Observer> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [token, o] : observers_) {
      if (o.name && *o.name != name) continue;
      if (o.object && o.object != object) continue;
      targets.push_back(o);
    }
  }
  auto note = std::make_shared<Notification>(Notification{name, object, std::move(userInfo)});
  for (auto& o : targets) {
    if (!o.queue) {
      if (o.alive->load()) (*o.block)(*note);
      continue;
    }
    o.queue->async([note, block = o.block, alive = o.alive] {
      if (alive->load()) (*block)(*note);
    });
  }
}

}  // namespace notify
