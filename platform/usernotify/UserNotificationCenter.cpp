/*
 * Shows notifications by calling the desktop notification server over D-Bus and routes clicks back
 * to a delegate. Public calls queue closures under a mutex and wake an sd-event loop through an
 * eventfd; the loop's thread runs them and handles replies and signals, so the authorization state
 * and the table of shown notifications need no lock. A request passes through the delegate's
 * choice of options, the authorization check and then the Notify call, whose returned id links
 * later clicks to it. Authorization has to be requested first, or requests are refused.
 */
#include "platform/usernotify/UserNotificationCenter.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "base/Thread.h"
#include "base/Worker.h"
#include "platform/notify/BusConnection.h"
#include "platform/workspace/Bundle.h"
#include "platform/workspace/Workspace.h"

namespace usernotify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that takes longer than this to answer counts as absent.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

// Prefers the error's message, then its name, then the errno text. Either sign of r works: -2 and
// 2 both give strerror(2).
std::string errorText(const sd_bus_error* error, int r) {
  if (error && error->message) return error->message;
  if (error && error->name) return error->name;
  return std::strerror(r < 0 ? -r : r);
}

}  // namespace

// The bus connection and the thread that alone uses it.
struct UserNotificationCenter::Bus {
  sd_bus* bus = nullptr;
  sd_event* event = nullptr;
  sd_event_source* wakeSource = nullptr;
  sd_bus_slot* signalSlot = nullptr;
  sd_bus_slot* closedSlot = nullptr;
  int wakefd = -1;
  int openError = 0;
  std::thread thread;

  // Guards only commands and stopping. bus, event and wakefd are set by open() before the thread
  // starts and stay unchanged until the destructor, so other threads read them unlocked.
  std::mutex mutex;
  std::deque<std::function<void()>> commands;
  bool stopping = false;

  // Worker thread only.
  enum class Authorization { notAsked, asking, granted, refused } authorization = Authorization::notAsked;
  // Commands that wait for the answer to an open authorization request.
  std::vector<std::function<void()>> afterAuthorization;
  std::map<uint32_t, Notification> shown;
  std::function<void(uint32_t, const std::string&)> onAction;

  void enqueue(std::function<void()> command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(command));
    }
    uint64_t one = 1;
    if (::write(wakefd, &one, sizeof one) < 0) {
    }
  }

  static int onWake(sd_event_source*, int fd, uint32_t, void* userdata) {
    auto* self = static_cast<Bus*>(userdata);
    uint64_t v;
    // Resets the counter, otherwise EPOLLIN would fire again at once. Three writes before a
    // wake-up give one read of 3, so a single wake-up can stand for several commands and the loop
    // below has to empty the queue.
    while (::read(fd, &v, sizeof v) > 0) {
    }
    for (;;) {
      // Declared outside the locked scope so that the command runs and is destroyed unlocked. It
      // may call enqueue() itself, or hold the last reference to the centre, whose destructor
      // takes this mutex in stop().
      std::function<void()> command;
      {
        std::lock_guard lock(self->mutex);
        // After the centre went away its commands may no longer run.
        if (self->commands.empty() || self->stopping) break;
        command = std::move(self->commands.front());
        self->commands.pop_front();
      }
      command();
    }
    std::lock_guard lock(self->mutex);
    if (self->stopping) sd_event_exit(self->event, 0);
    return 0;
  }

  static int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0 || !key) return 0;
    if (self->onAction) self->onAction(id, key);
    return 0;
  }

  static int onClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) >= 0) self->shown.erase(id);
    return 0;
  }

  void open(const std::optional<std::string>& address) {
    wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    openError = notify::openBus(address, notify::BusKind::session, &bus);
    if (sd_event_new(&event) < 0) event = nullptr;
    if (event) sd_event_add_io(event, &wakeSource, wakefd, EPOLLIN, &Bus::onWake, this);
    if (bus && event) {
      sd_bus_attach_event(bus, event, 0);
      // Only the notification server's own signals count: the bus resolves the well-known name
      // in the sender match to its current owner.
      std::string rule = std::string("type='signal',sender='") + kService + "',path='" + kPath +
                         "',interface='" + kInterface + "',member='";
      sd_bus_add_match(bus, &signalSlot, (rule + "ActionInvoked'").c_str(), &Bus::onActionInvoked, this);
      sd_bus_add_match(bus, &closedSlot, (rule + "NotificationClosed'").c_str(), &Bus::onClosed, this);
    }
  }

  // The thread keeps the connection alive until its loop ends, so that a centre whose last
  // reference goes away on this very thread can leave its join to the reaper.
  static void start(const std::shared_ptr<Bus>& self) {
    if (self->event)
      self->thread = base::startThread("kelto.usernotify", base::QoS::utility,
                                       [self] { sd_event_loop(self->event); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    // The empty command is there for the eventfd write that comes with it. onWake then sees
    // stopping, skips whatever is queued and ends the loop from the loop's own thread.
    enqueue([] {});
    base::joinOrReap(thread);
  }

  ~Bus() {
    // Slots go before the bus, and the bus leaves the event loop before it closes. wakefd goes
    // last because wakeSource watches it.
    sd_bus_slot_unref(signalSlot);
    sd_bus_slot_unref(closedSlot);
    if (bus) sd_bus_detach_event(bus);
    sd_bus_flush_close_unref(bus);
    sd_event_source_unref(wakeSource);
    sd_event_unref(event);
    if (wakefd >= 0) ::close(wakefd);
  }
};

namespace {

// Owns the completion of one asynchronous call until its reply (or failure) arrives; freed with
// its slot, also when the connection closes first.
struct PendingCall {
  // Gets either a reply or an error with a null reply. The reply is borrowed and must be read
  // before returning.
  std::function<void(sd_bus_message* reply, std::optional<std::string> error)> done;

  static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* call = static_cast<PendingCall*>(userdata);
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (e) call->done(nullptr, errorText(e, sd_bus_message_get_errno(reply)));
    else call->done(reply, std::nullopt);
    return 0;
  }

  static void destroy(void* userdata) { delete static_cast<PendingCall*>(userdata); }

  // Sends `m` and hands the reply or the failure to `done`, on the bus thread.
  static void send(sd_bus* bus, sd_bus_message* m,
                   std::function<void(sd_bus_message*, std::optional<std::string>)> done) {
    auto* call = new PendingCall{std::move(done)};
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_async(bus, &slot, m, &PendingCall::onReply, call, kCallTimeoutUsec);
    if (r < 0) {
      std::unique_ptr<PendingCall> owned(call);
      owned->done(nullptr, std::strerror(-r));
      return;
    }
    // From here the slot frees the call. Floating hands the slot to the bus, so the unref below
    // drops only the local reference; without it the unref would cancel the call and no reply
    // would arrive.
    sd_bus_slot_set_destroy_callback(slot, &PendingCall::destroy);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  }
};

}  // namespace

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::current() {
  static std::shared_ptr<UserNotificationCenter> center =
      make(std::nullopt, workspace::Bundle::main().displayName());
  return center;
}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::make(const std::optional<std::string>& address,
                                                                     std::string applicationName) {
  std::shared_ptr<UserNotificationCenter> center(new UserNotificationCenter(std::move(applicationName)));
  center->bus_->open(address);
  Bus::start(center->bus_);
  std::weak_ptr<UserNotificationCenter> weak = center;
  // Weak, because the centre owns Bus and Bus owns this function, so a strong reference would form
  // a cycle. The lookup ignores ids that this centre did not send or that were already closed.
  center->bus_->onAction = [weak](uint32_t id, const std::string& key) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->bus_->shown.find(id);
    if (it == self->bus_->shown.end()) return;
    NotificationResponse response{it->second, key};
    if (auto d = self->delegate()) d->didReceiveNotificationResponse(*self, response, [] {});
  };
  return center;
}

UserNotificationCenter::UserNotificationCenter(std::string applicationName)
    : applicationName_(std::move(applicationName)), bus_(std::make_shared<Bus>()) {}

// Commands still queued are dropped with their completions uncalled. Bus can outlive the centre
// briefly, as its thread holds a reference too.
UserNotificationCenter::~UserNotificationCenter() { bus_->stop(); }

void UserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<UserNotificationCenterDelegate> UserNotificationCenter::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// The options have no effect: being authorized means that a server answered GetServerInformation
// readably. Each call asks again and its outcome replaces the earlier one.
void UserNotificationCenter::requestAuthorization(unsigned /*options*/, AuthorizationCompletion completion) {
  auto finish = [completion](bool granted, std::optional<std::string> error) {
    if (completion) completion(granted, std::move(error));
  };
  if (!bus_->bus || !bus_->event) {
    // No bus at all: nobody can show a notification.
    std::string why = "Oturum veri yolu yok (" + std::string(std::strerror(-bus_->openError)) + ")";
    // With an event loop the failure is still reported on the bus thread; without one there is no
    // such thread, so finish runs on the caller's. authorization stays notAsked, so later requests
    // are refused.
    if (bus_->event) bus_->enqueue([finish, why] { finish(false, why); });
    else finish(false, why);
    return;
  }
  Bus* b = bus_.get();
  b->enqueue([b, finish] {
    // Only the first request enters asking. A repeated one leaves granted or refused in force
    // until its own reply arrives, so notifications are not held back meanwhile.
    if (b->authorization == Bus::Authorization::notAsked) b->authorization = Bus::Authorization::asking;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(b->bus, &m, kService, kPath, kInterface, "GetServerInformation");
    if (r < 0) {
      b->authorization = Bus::Authorization::refused;
      return finish(false, std::string(std::strerror(-r)));
    }
    PendingCall::send(b->bus, m, [b, finish](sd_bus_message* reply, std::optional<std::string> error) {
      const char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
      if (!error && sd_bus_message_read(reply, "ssss", &name, &vendor, &version, &spec) < 0)
        error = "Bildirim sunucusunun yanıtı okunamadı";
      b->authorization = error ? Bus::Authorization::refused : Bus::Authorization::granted;
      finish(!error, error);
      // The state is already settled, so the parked deliver() calls now proceed or are refused
      // instead of parking again. The list is moved out so that the loop does not iterate over the
      // member.
      auto waiting = std::move(b->afterAuthorization);
      b->afterAuthorization.clear();
      for (auto& command : waiting) command();
    });
    sd_bus_message_unref(m);
  });
}

void UserNotificationCenter::addNotificationRequest(const NotificationRequest& request,
                                                    AddCompletion completion) {
  AddCompletion finish = [completion](std::optional<std::string> error) {
    if (completion) completion(std::move(error));
  };
  if (!bus_->event) return finish("Bildirim gösterilemez");
  std::weak_ptr<UserNotificationCenter> weak = weak_from_this();
  Bus* b = bus_.get();
  Notification notification{request};

  // Sends the notification once the delegate said how to present it.
  auto show = [weak, b, notification, finish](unsigned options) {
    // The delegate may answer late and from another thread, so this only queues deliver() for the
    // bus thread. The centre is locked before b is used, because b is a bare pointer that could
    // dangle once the centre is gone.
    auto self = weak.lock();
    if (!self) return;
    b->enqueue([self, notification, finish, options] { self->deliver(notification, options, finish); });
  };

  b->enqueue([weak, notification, show] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) d->willPresentNotification(*self, notification, show);
    else show(presentList | presentBanner | presentSound);
  });
}

void UserNotificationCenter::deliver(const Notification& notification, unsigned options,
                                     const AddCompletion& finish) {
  Bus* b = bus_.get();
  switch (b->authorization) {
    case Bus::Authorization::asking:
      b->afterAuthorization.push_back([weak = weak_from_this(), notification, options, finish] {
        if (auto self = weak.lock()) self->deliver(notification, options, finish);
      });
      return;
    case Bus::Authorization::granted:
      break;
    default:
      return finish("Bildirimlere izin verilmedi");
  }
  // presentBadge alone is 1, and 1 & (8 | 16 | 2) is 0, so nothing is sent and the completion
  // reports no error. A missing authorization is reported before this.
  if (!(options & (presentList | presentBanner | presentSound))) return finish(std::nullopt);
  const auto& c = notification.request.content;
  // The subtitle becomes the first line of the body: "A" and "B" give two lines, while an empty
  // one adds no line break.
  std::string body = c.subtitle.empty() ? c.body : c.body.empty() ? c.subtitle : c.subtitle + "\n" + c.body;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(b->bus, &m, kService, kPath, kInterface, "Notify");
  // Zero makes each call a new notification. The request's identifier is not sent, so adding it
  // twice does not replace the first.
  uint32_t replaces = 0;
  int32_t timeout = -1;
  // Arguments must be appended in the order of the Notify signature. The first failure leaves r
  // negative, which skips the remaining steps.
  if (r >= 0) r = sd_bus_message_append(m, "susss", applicationName_.c_str(), replaces, "",
                                        c.title.c_str(), body.c_str());
  // A click on the notification itself is its default action.
  if (r >= 0) r = sd_bus_message_append(m, "as", 2, kDefaultActionIdentifier.c_str(), "");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0 && !c.attachments.empty()) {
    std::string uri = workspace::fileURLFromPath(c.attachments.front().path);
    r = sd_bus_message_append(m, "{sv}", "image-path", "s", uri.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "i", timeout);
  if (r < 0) {
    sd_bus_message_unref(m);
    return finish(std::string(std::strerror(-r)));
  }
  PendingCall::send(b->bus, m, [b, notification, finish](sd_bus_message* reply, std::optional<std::string> error) {
    uint32_t id = 0;
    if (!error && sd_bus_message_read(reply, "u", &id) < 0) error = "Bildirim sunucusunun yanıtı okunamadı";
    // Recorded only on success; from now on onAction can match a click to this request.
    if (!error) b->shown[id] = notification;
    finish(error);
  });
  sd_bus_message_unref(m);
}

}  // namespace usernotify
