#pragma once
// The local notification centre: observers by name (or every name) and by object identity (or
// any object), delivered synchronously on the posting thread or queued on a dispatch queue. An
// observer removed before a queued delivery runs never sees it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/notify/UserInfo.h"
#include "platform/runloop/DispatchQueue.h"

namespace notify {

struct Notification {
  std::string name;
  const void* object = nullptr;
  UserInfo userInfo;
};

using ObserverToken = uint64_t;

class NotificationCenter {
 public:
  static NotificationCenter& defaultCenter();
  // The centre of the workspace's notifications (host sleep and wake).
  static NotificationCenter& workspaceCenter();

  // name absent: every name; object null: any object; queue null: on the posting thread.
  ObserverToken addObserver(std::optional<std::string> name, const void* object,
                            std::shared_ptr<runloop::DispatchQueue> queue,
                            std::function<void(const Notification&)> block);
  void removeObserver(ObserverToken token);
  void post(const std::string& name, const void* object = nullptr, UserInfo userInfo = {});

 private:
  struct Observer {
    std::optional<std::string> name;
    const void* object;
    std::shared_ptr<runloop::DispatchQueue> queue;
    std::shared_ptr<std::function<void(const Notification&)>> block;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  std::mutex mutex_;
  std::map<ObserverToken, Observer> observers_;
  ObserverToken next_ = 1;
};

}  // namespace notify
