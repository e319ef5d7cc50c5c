#pragma once
// The user-notification centre over the freedesktop notification service
// (org.freedesktop.Notifications on the session bus).
//
// Authorization is granted when a notification server answers on the bus, refused (with the
// reason) when none does. Each added request becomes one Notify call whose image is the first
// attachment ("image-path" hint) and whose default action is a click on the notification; the
// server's ActionInvoked signal for it comes back to the delegate as did-receive with the
// request, user info included. Before a request is shown the delegate's will-present decides
// how: a notification it answers with no list, banner or sound option is not shown.
//
// Threading: one thread of the centre's own talks to the bus, in the order calls were made;
// completions and delegate calls run on it. A delegate's completion may be called from any
// thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/usernotify/UserNotification.h"

namespace usernotify {

class UserNotificationCenter;

class UserNotificationCenterDelegate {
 public:
  virtual ~UserNotificationCenterDelegate() = default;
  virtual void willPresentNotification(UserNotificationCenter& center, const Notification& notification,
                                       std::function<void(unsigned presentationOptions)> completion) = 0;
  virtual void didReceiveNotificationResponse(UserNotificationCenter& center,
                                              const NotificationResponse& response,
                                              std::function<void()> completion) = 0;
};

class UserNotificationCenter : public std::enable_shared_from_this<UserNotificationCenter> {
 public:
  using AuthorizationCompletion = std::function<void(bool granted, std::optional<std::string> error)>;
  using AddCompletion = std::function<void(std::optional<std::string> error)>;

  // The process's centre on the user's session bus, named after the main bundle.
  static std::shared_ptr<UserNotificationCenter> current();
  // A centre on the bus at `address` (a test's private bus), or on the session bus when absent.
  static std::shared_ptr<UserNotificationCenter> make(const std::optional<std::string>& address,
                                                      std::string applicationName);
  ~UserNotificationCenter();

  // Held weakly.
  void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate);
  std::shared_ptr<UserNotificationCenterDelegate> delegate() const;

  void requestAuthorization(unsigned options, AuthorizationCompletion completion);
  // Fails while authorization was not granted, and when the server refuses the notification.
  void addNotificationRequest(const NotificationRequest& request, AddCompletion completion);

  const std::string& applicationName() const { return applicationName_; }

 private:
  struct Bus;
  UserNotificationCenter(std::string applicationName);
  // On the bus thread: sends the notification once authorization is settled.
  void deliver(const Notification& notification, unsigned options, const AddCompletion& finish);

  std::string applicationName_;
  std::shared_ptr<Bus> bus_;
  mutable std::mutex mutex_;
  std::weak_ptr<UserNotificationCenterDelegate> delegate_;
};

}  // namespace usernotify
