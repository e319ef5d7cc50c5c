#pragma once
// Notifications between processes of one user: a name, an optional text object and typed user
// information. Every delivery carries the sender's process and user id as the transport
// vouches for them (for the session bus: the bus daemon's record of the sending connection),
// never as the message claims.
//
// Backends: the user's D-Bus session bus (SessionBusBackend.h) and an in-process bus for unit
// tests (InProcessBackend.h). Without a backend, posts are logged and dropped.
#include <sys/types.h>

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

struct DistributedNotification {
  std::string name;
  std::optional<std::string> object;
  UserInfo userInfo;
  pid_t senderPID = 0;
  uid_t senderUID = 0;
  // The user info as texts; empty when any value is not a text (a request of the wrong shape).
  std::map<std::string, std::string> textUserInfo() const;
};

// What a centre needs of a transport. Deliveries may arrive on any thread.
class DistributedBackend {
 public:
  using Deliver = std::function<void(const DistributedNotification&)>;
  virtual ~DistributedBackend() = default;
  virtual void setDeliver(Deliver deliver) = 0;
  // Starts or stops receiving a name (absent: every name). Calls are counted.
  virtual void subscribe(const std::optional<std::string>& name) = 0;
  virtual void unsubscribe(const std::optional<std::string>& name) = 0;
  virtual void post(const std::string& name, const std::optional<std::string>& object,
                    const UserInfo& userInfo) = 0;
};

class DistributedNotificationCenter {
 public:
  explicit DistributedNotificationCenter(std::shared_ptr<DistributedBackend> backend);
  ~DistributedNotificationCenter();
  // The session-bus centre of this process (made on first use).
  static DistributedNotificationCenter& defaultCenter();

  // name absent: every name; object absent: any object. queue null: on the backend's thread.
  uint64_t addObserver(std::optional<std::string> name, std::optional<std::string> object,
                       std::shared_ptr<runloop::DispatchQueue> queue,
                       std::function<void(const DistributedNotification&)> block);
  void removeObserver(uint64_t token);
  // Delivery is always immediate here; the flag is kept for the callers that ask for it.
  void post(const std::string& name, const std::optional<std::string>& object = std::nullopt,
            const UserInfo& userInfo = {}, bool deliverImmediately = true);

 private:
  struct Observer {
    std::optional<std::string> name;
    std::optional<std::string> object;
    std::shared_ptr<runloop::DispatchQueue> queue;
    std::shared_ptr<std::function<void(const DistributedNotification&)>> block;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  struct Shared {
    std::mutex mutex;
    std::map<uint64_t, Observer> observers;
  };
  static void deliver(Shared& shared, const DistributedNotification& note);

  std::shared_ptr<DistributedBackend> backend_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  uint64_t next_ = 1;
};

}  // namespace notify
