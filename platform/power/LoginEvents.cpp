/*
 * Turns signals from the login manager into host events and queues them for one handler. The
 * constructor does all its bus calls on the calling thread and then starts a thread that alone
 * uses the connection until the destructor has joined it, so the bus state needs no lock.
 * Callbacks check who sent a signal before acting on it; events then pass through deliver, which
 * drops repeated lock states and posts to the caller's queue. The Delivery block is the only state
 * shared with the queued work.
 */
#include "platform/power/LoginEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "base/Thread.h"
#include "platform/notify/BusConnection.h"

namespace power {

std::string toString(HostEvent event) {
  switch (event) {
    case HostEvent::willSleep: return "willSleep";
    case HostEvent::didWake: return "didWake";
    case HostEvent::screenLocked: return "screenLocked";
    case HostEvent::screenUnlocked: return "screenUnlocked";
  }
  // Reached only for a value outside the enumeration.
  return "";
}

namespace {

constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// What queued deliveries share with the watcher: they check `stopped` under the lock, and the
// destructor takes the lock, so no handler runs once it has returned.
struct Delivery {
  // Recursive so that a handler may destroy the watcher from inside its own call: the destructor
  // then takes the lock again on the same thread. On another thread it waits for a running handler
  // to finish.
  std::recursive_mutex mutex;
  bool stopped = false;
  LoginEvents::Handler handler;
};

// Takes over the bus reference and releases it in the destructor.
class BusLoginEvents final : public LoginEvents {
 public:
  BusLoginEvents(sd_bus* bus, std::shared_ptr<runloop::DispatchQueue> queue, Handler handler)
      : bus_(bus), queue_(std::move(queue)), delivery_(std::make_shared<Delivery>()) {
    delivery_->handler = std::move(handler);
    wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The owner is tracked before it is asked for, so a change in between is not missed.
    addMatch(&ownerSlot_,
             std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/"
                         "DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='") + kService + "'",
             &BusLoginEvents::onOwnerChanged);
    addMatch(&sleepSlot_,
             std::string("type='signal',sender='") + kService + "',path='" + kManagerPath +
                 "',interface='" + kManagerInterface + "',member='PrepareForSleep'",
             &BusLoginEvents::onPrepareForSleep);
    // Signals that arrive while this call waits for its reply are queued and handled later by the
    // thread. If the owner changes from :1.5 to :1.9 in between, owner_ may start as :1.5 but the
    // queued signal then corrects it.
    const char* owner = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                           kService) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) > 0) {
      // The text points into the reply, so it is copied before the reply is released.
      owner_ = owner;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (owner_.empty())
      base::logWarning(base::LogTag::power, "the login manager is not on the bus: waiting for it");
    else
      watchSession();
    // Started last, because from here on the bus, the slots and owner_ belong to the new thread.
    thread_ = base::startThread("kelto.power.login", base::QoS::utility, [this] { run(); });
  }

  ~BusLoginEvents() override {
    // The flag is set before the write so that the woken thread sees it. Nothing reads the
    // eventfd, so it stays readable and a wake-up sent just before the thread enters poll is not
    // lost.
    stopping_ = true;
    uint64_t one = 1;
    if (::write(wakefd_, &one, sizeof one) < 0) {
    }
    // The slots and the bus may be released only once the thread has stopped using them.
    thread_.join();
    sd_bus_slot_unref(ownerSlot_);
    sd_bus_slot_unref(sleepSlot_);
    unwatchSession();
    sd_bus_flush_close_unref(bus_);
    ::close(wakefd_);
    std::lock_guard lock(delivery_->mutex);
    delivery_->stopped = true;
  }

 private:
  void addMatch(sd_bus_slot** slot, const std::string& rule, sd_bus_message_handler_t callback) {
    // A failed match is only logged: its slot stays null, which unref accepts, and the other
    // events are still reported.
    int r = sd_bus_add_match(bus_, slot, rule.c_str(), callback, this);
    if (r < 0)
      base::logWarning(base::LogTag::power,
                       std::string("cannot watch the login manager: ") + std::strerror(-r));
  }

  // Finds this process's session and watches its lock state. Without a session (a service, a
  // test) only sleep and wake are reported.
  void watchSession() {
    // Drops the matches of an earlier session first, since this runs again whenever the login
    // manager gets a new owner.
    unwatchSession();
    std::string path;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* text = nullptr;
    int r = sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, "GetSessionByPID",
                               &error, &reply, "u", uint32_t(::getpid()));
    // A process that the manager cannot place by its id may still name its session through the
    // environment. The error has to be cleared before it is used for a second call, and reply is
    // nulled so that the release below cannot free the first reply twice.
    if (r < 0 && std::getenv("XDG_SESSION_ID")) {
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      reply = nullptr;
      r = sd_bus_call_method(bus_, kService, kManagerPath, kManagerInterface, "GetSession",
                             &error, &reply, "s", std::getenv("XDG_SESSION_ID"));
    }
    if (r >= 0 && sd_bus_message_read(reply, "o", &text) > 0) path = text;
    if (path.empty())
      base::logWarning(base::LogTag::power,
                       std::string("no login session for this process (") +
                           (error.message ? error.message : std::strerror(-r)) +
                           "): screen lock not watched");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (path.empty()) return;
    // Both the lock signals and the property changes are matched on this one session's path, so
    // other sessions' locks are not reported.
    std::string base = std::string("type='signal',sender='") + kService + "',path='" + path + "'";
    addMatch(&lockSlot_, base + ",interface='" + kSessionInterface + "',member='Lock'",
             &BusLoginEvents::onLock);
    addMatch(&unlockSlot_, base + ",interface='" + kSessionInterface + "',member='Unlock'",
             &BusLoginEvents::onUnlock);
    addMatch(&hintSlot_,
             base + ",interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                    "arg0='" + kSessionInterface + "'",
             &BusLoginEvents::onPropertiesChanged);
  }

  void unwatchSession() {
    // sd_bus_slot_unref removes the match and returns null, which clears the member, so calling
    // this twice or with no session is harmless.
    for (sd_bus_slot** slot : {&lockSlot_, &unlockSlot_, &hintSlot_}) *slot = sd_bus_slot_unref(*slot);
  }

  void run() {
    while (!stopping_) {
      // Drains everything before polling, since messages the library has already read from the
      // socket would not make the descriptor readable again.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (!sd_bus_is_open(bus_)) {
        base::logWarning(base::LogTag::power, "the system bus closed the connection");
        // No reconnection is tried: the thread reports nothing more and sleeps until the
        // destructor wakes it.
        pollfd w{wakefd_, POLLIN, 0};
        while (!stopping_) ::poll(&w, 1, -1);
        return;
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0},
                       {wakefd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
  }

  // A signal counts only when the login manager's current owner sent it.
  static BusLoginEvents* genuine(sd_bus_message* m, void* userdata) {
    auto* self = static_cast<BusLoginEvents*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    // The sender is a unique name such as :1.5, so it is compared with the tracked owner and not
    // with the well-known name. While nobody owns the name, every signal is refused.
    if (!sender || self->owner_.empty() || self->owner_ != sender) return nullptr;
    return self;
  }

  void deliver(HostEvent event) {
    // One screen lock can arrive both as a Lock signal and as LockedHint true; the first sets
    // screenLocked_ and the second is dropped. The state starts as unlocked, so an unlock that
    // comes first is dropped too. Sleep and wake are not filtered.
    if (event == HostEvent::screenLocked || event == HostEvent::screenUnlocked) {
      bool locked = event == HostEvent::screenLocked;
      if (locked == screenLocked_) return;
      screenLocked_ = locked;
    }
    // Queued work holds only a weak reference, so it does nothing once the watcher is gone. While
    // the handler runs, d keeps the mutex alive even if the handler destroys the watcher.
    std::weak_ptr<Delivery> weak = delivery_;
    queue_->async([weak, event] {
      auto d = weak.lock();
      if (!d) return;
      std::lock_guard lock(d->mutex);
      if (!d->stopped && d->handler) d->handler(event);
    });
  }

  static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusLoginEvents*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 ||
        std::strcmp(name, kService) != 0)
      return 0;
    // The new owner is empty when the name is given up; otherwise the session is looked up again
    // with the new login manager.
    self->owner_ = newOwner;
    if (self->owner_.empty()) self->unwatchSession();
    else self->watchSession();
    return 0;
  }

  static int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = genuine(m, userdata);
    // An int and not a bool, because sd-bus writes a full int for the D-Bus type b.
    int sleeping = 0;
    if (self && sd_bus_message_read(m, "b", &sleeping) > 0)
      self->deliver(sleeping ? HostEvent::willSleep : HostEvent::didWake);
    return 0;
  }

  static int onLock(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (auto* self = genuine(m, userdata)) self->deliver(HostEvent::screenLocked);
    return 0;
  }

  static int onUnlock(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (auto* self = genuine(m, userdata)) self->deliver(HostEvent::screenUnlocked);
    return 0;
  }

  static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = genuine(m, userdata);
    // The interface name is already fixed by the match on arg0; it is read to move on to the
    // dictionary of changed properties behind it.
    const char* interface = nullptr;
    if (!self || sd_bus_message_read(m, "s", &interface) < 0 ||
        sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
      return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      int hint = 0;
      if (sd_bus_message_read_basic(m, 's', &key) > 0 && std::strcmp(key, "LockedHint") == 0 &&
          sd_bus_message_read(m, "v", "b", &hint) > 0) {
        self->deliver(hint ? HostEvent::screenLocked : HostEvent::screenUnlocked);
      } else {
        // Each entry must be read to its end, or leaving its container fails and the loop cannot
        // reach the next one.
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    return 0;
  }

  sd_bus* bus_;
  std::shared_ptr<runloop::DispatchQueue> queue_;
  std::shared_ptr<Delivery> delivery_;
  int wakefd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Bus thread only (and the constructor, before the thread starts).
  std::string owner_;
  bool screenLocked_ = false;
  sd_bus_slot* ownerSlot_ = nullptr;
  sd_bus_slot* sleepSlot_ = nullptr;
  sd_bus_slot* lockSlot_ = nullptr;
  sd_bus_slot* unlockSlot_ = nullptr;
  sd_bus_slot* hintSlot_ = nullptr;
};

}  // namespace

std::unique_ptr<LoginEvents> LoginEvents::connect(const std::optional<std::string>& address,
                                                  std::shared_ptr<runloop::DispatchQueue> queue,
                                                  Handler handler) {
  sd_bus* bus = nullptr;
  // On success the bus passes to the new object, which closes it; on failure the caller gets null
  // and the handler is never called.
  if (int r = notify::openBus(address, notify::BusKind::system, &bus); r < 0) {
    base::logWarning(base::LogTag::power, std::string("no system bus (") + std::strerror(-r) +
                                              "): sleep and screen lock are not watched");
    return nullptr;
  }
  return std::make_unique<BusLoginEvents>(bus, std::move(queue), std::move(handler));
}

}  // namespace power
