#include "platform/notify/DistributedNotificationCenter.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "base/Log.h"
#include "platform/notify/SessionBusBackend.h"

namespace notify {

std::map<std::string, std::string> DistributedNotification::textUserInfo() const {
  std::map<std::string, std::string> info;
  for (const auto& [key, value] : userInfo) {
    const auto* text = std::get_if<std::string>(&value);
    if (!text) return {};
    info[key] = *text;
  }
  return info;
}

DistributedNotificationCenter::DistributedNotificationCenter(
    std::shared_ptr<DistributedBackend> backend)
    : backend_(std::move(backend)) {
  if (backend_) {
    std::weak_ptr<Shared> weak = shared_;
    backend_->setDeliver([weak](const DistributedNotification& note) {
      if (auto shared = weak.lock()) deliver(*shared, note);
    });
  }
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  if (backend_) backend_->setDeliver(nullptr);
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center(SessionBusBackend::connect(std::nullopt));
  return center;
}

uint64_t DistributedNotificationCenter::addObserver(
    std::optional<std::string> name, std::optional<std::string> object,
    std::shared_ptr<runloop::DispatchQueue> queue,
    std::function<void(const DistributedNotification&)> block) {
  uint64_t token;
  {
    std::lock_guard lock(shared_->mutex);
    token = next_++;
    shared_->observers.emplace(
        token, Observer{name, std::move(object), std::move(queue),
                        std::make_shared<std::function<void(const DistributedNotification&)>>(
                            std::move(block)),
                        std::make_shared<std::atomic<bool>>(true)});
  }
  if (backend_) backend_->subscribe(name);
  return token;
}

void DistributedNotificationCenter::removeObserver(uint64_t token) {
  std::optional<std::string> name;
  {
    Observer drop;
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->observers.find(token);
    if (it == shared_->observers.end()) return;
    it->second.alive->store(false);
    name = it->second.name;
    drop = std::move(it->second);
    shared_->observers.erase(it);
  }
  if (backend_) backend_->unsubscribe(name);
}

void DistributedNotificationCenter::post(const std::string& name,
                                         const std::optional<std::string>& object,
                                         const UserInfo& userInfo, bool) {
  if (!backend_) {
    base::logWarning(base::LogTag::notify, "no session bus: " + name + " dropped");
    return;
  }
  backend_->post(name, object, userInfo);
}

void DistributedNotificationCenter::deliver(Shared& shared, const DistributedNotification& note) {
  std::vector<Observer> targets;
  {
    std::lock_guard lock(shared.mutex);
    for (auto& [token, o] : shared.observers) {
      if (o.name && *o.name != note.name) continue;
      if (o.object && o.object != note.object) continue;
      targets.push_back(o);
    }
  }
  auto copy = std::make_shared<DistributedNotification>(note);
  for (auto& o : targets) {
    if (!o.queue) {
      if (o.alive->load()) (*o.block)(*copy);
      continue;
    }
    o.queue->async([copy, block = o.block, alive = o.alive] {
      if (alive->load()) (*block)(*copy);
    });
  }
}

}  // namespace notify
