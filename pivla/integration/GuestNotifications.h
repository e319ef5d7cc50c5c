#pragma once
// Toast notifications on the Mac: the guest's own toasts (while the notification subscription
// is on) and the runner's own, in one form. Every toast passes a duplicate and rate gate, then
// goes to the platform's notification centre when the runner is an application bundle and the
// user did not refuse, else to a banner of its own (ToastBanner, at most three stacked; none in a
// runner without a window, where the toast is only logged). A click brings the runner forward and
// tells the guest which toast it was.
//
// Main thread, except the notification centre's callbacks, which hand their work to the main
// queue (the log lines are written from the centre's thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/integration/RunnerLinks.h"
#include "pivla/integration/ToastBanner.h"
#include "platform/usernotify/UserNotificationCenter.h"
#include "vmm/agent/NotifyTrayPolicy.h"

namespace pivla {

class GuestWindowController;

class GuestNotifications : public usernotify::UserNotificationCenterDelegate,
                           public std::enable_shared_from_this<GuestNotifications> {
 public:
  struct Options {
    // The platform's centre, asked once, at the first toast that takes the system path (a test's
    // private bus); none: the process's centre on the session bus.
    std::function<std::shared_ptr<usernotify::UserNotificationCenter>()> center;
    // None: worked out from the main bundle (see systemAvailable()).
    std::optional<bool> systemAvailable;
    // Where icon attachments are written; empty: the temporary folder.
    std::string tempDir;
    // What the notifications read of the runner (no window, seamless mode); none: a window and no
    // seamless mode.
    std::shared_ptr<const integration::RunnerLinks> links;
    // The guest's system, named after the application in each notification ("Linux" for a
    // Linux guest, so the runner's own backup notice does not call it Windows); empty: Windows.
    std::string guestSystem;
  };
  static constexpr size_t maxBanners = 3;
  static constexpr double bannerSeconds = 6.0;

  static std::shared_ptr<GuestNotifications> make(Options options = {});

  // The runner runs as an application bundle with an identifier (computed once).
  static bool processSystemAvailable();
  bool systemAvailable() const { return systemAvailable_; }

  void post(const davoz::GuestToast& toast);
  // The click of a system notification or a banner.
  void activate(int64_t id, const std::optional<std::string>& aumid);
  std::string debugSummary() const;
  void clickLatest();
  static std::string summary(const davoz::GuestToast& toast);
  // The line above a notification's title: the application, " · ", the guest's system.
  std::string subtitle(const davoz::GuestToast& toast) const;

  // Banner path.
  void postBanner(const davoz::GuestToast& toast);
  const std::vector<std::shared_ptr<ToastBanner>>& banners() const { return banners_; }

  // State the tests inspect (the debug summary reads the fields itself).
  bool askedPermission() const { return askedPermission_; }
  bool authorized() const { return authorized_; }
  bool authorizationAnswered() const { return answered_; }
  const std::optional<davoz::GuestToast>& last() const { return last_; }
  int64_t postedCount() const { return postedCount_; }
  int64_t droppedCount() const { return droppedCount_; }

  // Notification-centre delegate (centre's thread).
  void willPresentNotification(usernotify::UserNotificationCenter& center, const usernotify::Notification& notification,
                               std::function<void(unsigned)> completion) override;
  void didReceiveNotificationResponse(usernotify::UserNotificationCenter& center,
                                      const usernotify::NotificationResponse& response,
                                      std::function<void()> completion) override;

 private:
  explicit GuestNotifications(Options options);
  void postSystem(const davoz::GuestToast& toast);
  void authorizationFinished(bool granted, const std::optional<std::string>& error);
  void showBanner(const std::shared_ptr<ToastBanner>& banner);
  void layoutBanners();
  void bannerClosed(ToastBanner& banner, bool clicked, const davoz::GuestToast& toast);

  Options options_;
  bool systemAvailable_;
  davoz::ToastGate gate_{30, 10, 3, 6};
  bool askedPermission_ = false;
  bool authorized_ = false;
  bool answered_ = false;
  std::optional<davoz::GuestToast> last_;
  std::vector<std::shared_ptr<ToastBanner>> banners_;
  int64_t postedCount_ = 0;
  int64_t droppedCount_ = 0;
  std::shared_ptr<usernotify::UserNotificationCenter> center_;
};

// The window controller that is the delegate of one of the application's windows (the first in
// the window list), or none.
std::shared_ptr<GuestWindowController> guestWindowController(const integration::RunnerLinks& links);
// Brings the runner and its VM window forward (the window stays put while seamless mode runs).
void activateGuestWindow(const integration::RunnerLinks& links);

}  // namespace pivla
