#include "platform/notify/SessionBusBackend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "base/Log.h"
#include "base/Thread.h"
#include "platform/notify/BusConnection.h"
#include "platform/runloop/Loop.h"

namespace notify {

namespace {

struct Credentials {
  pid_t pid;
  uid_t uid;
};

class BusBackend final : public DistributedBackend {
 public:
  explicit BusBackend(sd_bus* bus) : bus_(bus) {
    runloop::retainExternalProducer();
    wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = base::startThread("kelto.notify", base::QoS::userInitiated, [this] { run(); });
  }

  ~BusBackend() override {
    stopping_ = true;
    wake();
    thread_.join();
    for (auto& [name, entry] : matches_) sd_bus_slot_unref(entry.slot);
    sd_bus_flush_close_unref(bus_);
    ::close(wakefd_);
    runloop::releaseExternalProducer();
  }

  void setDeliver(Deliver deliver) override {
    std::lock_guard lock(mutex_);
    deliver_ = std::move(deliver);
  }

  void subscribe(const std::optional<std::string>& name) override {
    enqueue([this, name] {
      auto& entry = matches_[name];
      if (entry.count++ > 0) return;
      std::string rule = std::string("type='signal',path='") + SessionBusBackend::kPath +
                         "',interface='" + SessionBusBackend::kInterface + "',member='" +
                         SessionBusBackend::kMember + "'";
      if (name) rule += ",arg0='" + escapeMatch(*name) + "'";
      int r = sd_bus_add_match(bus_, &entry.slot, rule.c_str(), &BusBackend::onSignal, this);
      if (r < 0)
        base::logWarning(base::LogTag::notify, std::string("cannot observe: ") + std::strerror(-r));
    });
  }

  void unsubscribe(const std::optional<std::string>& name) override {
    enqueue([this, name] {
      auto it = matches_.find(name);
      if (it == matches_.end() || --it->second.count > 0) return;
      sd_bus_slot_unref(it->second.slot);
      matches_.erase(it);
    });
  }

  void post(const std::string& name, const std::optional<std::string>& object,
            const UserInfo& userInfo) override {
    enqueue([this, name, object, userInfo] { send(name, object, userInfo); });
  }

 private:
  struct Match {
    int count = 0;
    sd_bus_slot* slot = nullptr;
  };

  // Match-rule strings quote with '; a quote inside is written as '\''.
  static std::string escapeMatch(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }

  void enqueue(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    wake();
  }

  void wake() {
    uint64_t one = 1;
    if (::write(wakefd_, &one, sizeof one) < 0) {
    }
  }

  void runCommands() {
    for (;;) {
      std::function<void()> command;
      {
        std::lock_guard lock(mutex_);
        if (commands_.empty()) return;
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      command();
    }
  }

  void run() {
    for (;;) {
      runCommands();
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (stopping_) {
        runCommands();
        sd_bus_flush(bus_);
        return;
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0},
                       {wakefd_, POLLIN, 0}};
      uint64_t usec = UINT64_MAX;
      sd_bus_get_timeout(bus_, &usec);
      int timeout = -1;
      if (usec != UINT64_MAX) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
        timeout = usec > now ? int((usec - now + 999) / 1000) : 0;
      }
      ::poll(fds, 2, timeout);
      if (fds[1].revents) {
        uint64_t v;
        while (::read(wakefd_, &v, sizeof v) > 0) {
        }
      }
      if (fds[0].revents & (POLLHUP | POLLERR) && !sd_bus_is_open(bus_)) {
        base::logWarning(base::LogTag::notify, "the bus closed the connection");
        std::unique_lock lock(mutex_);
        // Keep taking commands (dropping them) until the backend goes away.
        while (!stopping_) {
          commands_.clear();
          lock.unlock();
          pollfd w{wakefd_, POLLIN, 0};
          ::poll(&w, 1, -1);
          uint64_t v;
          while (::read(wakefd_, &v, sizeof v) > 0) {
          }
          lock.lock();
        }
        return;
      }
    }
  }

  static int appendValue(sd_bus_message* m, const Value& value) {
    int r;
    if (auto* s = std::get_if<std::string>(&value)) {
      if ((r = sd_bus_message_open_container(m, 'v', "s")) < 0) return r;
      if ((r = sd_bus_message_append_basic(m, 's', s->c_str())) < 0) return r;
    } else if (auto* i = std::get_if<int64_t>(&value)) {
      if ((r = sd_bus_message_open_container(m, 'v', "x")) < 0) return r;
      if ((r = sd_bus_message_append_basic(m, 'x', i)) < 0) return r;
    } else if (auto* d = std::get_if<double>(&value)) {
      if ((r = sd_bus_message_open_container(m, 'v', "d")) < 0) return r;
      if ((r = sd_bus_message_append_basic(m, 'd', d)) < 0) return r;
    } else {
      int b = std::get<bool>(value) ? 1 : 0;
      if ((r = sd_bus_message_open_container(m, 'v', "b")) < 0) return r;
      if ((r = sd_bus_message_append_basic(m, 'b', &b)) < 0) return r;
    }
    return sd_bus_message_close_container(m);
  }

  void send(const std::string& name, const std::optional<std::string>& object,
            const UserInfo& userInfo) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus_, &m, SessionBusBackend::kPath,
                                      SessionBusBackend::kInterface, SessionBusBackend::kMember);
    if (r >= 0) r = sd_bus_message_append(m, "sbs", name.c_str(), object ? 1 : 0,
                                          object ? object->c_str() : "");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (auto it = userInfo.begin(); r >= 0 && it != userInfo.end(); ++it) {
      r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', it->first.c_str());
      if (r >= 0) r = appendValue(m, it->second);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
    if (r < 0) base::logWarning(base::LogTag::notify, name + " not posted: " + std::strerror(-r));
    sd_bus_message_unref(m);
  }

  // Reads one variant into a value; other types are skipped (false).
  static bool readVariant(sd_bus_message* m, Value* out) {
    char type;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents)
      return false;
    std::string sig = contents;
    if (sd_bus_message_enter_container(m, 'v', sig.c_str()) < 0) return false;
    bool ok = true;
    union {
      const char* s;
      int64_t x;
      uint64_t t;
      int32_t i;
      uint32_t u;
      int16_t n;
      uint16_t q;
      uint8_t y;
      int b;
      double d;
    } v{};
    if (sig.size() == 1 && std::strchr("sxtiunqybd", sig[0]) &&
        sd_bus_message_read_basic(m, sig[0], &v) > 0) {
      switch (sig[0]) {
        case 's': *out = std::string(v.s); break;
        case 'x': *out = v.x; break;
        case 't':
          if (v.t > uint64_t(INT64_MAX)) ok = false;
          else *out = int64_t(v.t);
          break;
        case 'i': *out = int64_t(v.i); break;
        case 'u': *out = int64_t(v.u); break;
        case 'n': *out = int64_t(v.n); break;
        case 'q': *out = int64_t(v.q); break;
        case 'y': *out = int64_t(v.y); break;
        case 'b': *out = v.b != 0; break;
        case 'd': *out = v.d; break;
      }
    } else {
      ok = false;
      sd_bus_message_skip(m, sig.c_str());
    }
    sd_bus_message_exit_container(m);
    return ok;
  }

  std::optional<Credentials> credentials(const std::string& sender) {
    auto it = creds_.find(sender);
    if (it != creds_.end()) return it->second;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionCredentials", &error,
                               &reply, "s", sender.c_str());
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    std::optional<uint32_t> pid, uid;
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") >= 0) {
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read_basic(reply, 's', &key);
        std::string k = key ? key : "";
        uint32_t value = 0;
        if ((k == "ProcessID" || k == "UnixUserID") &&
            sd_bus_message_read(reply, "v", "u", &value) > 0) {
          (k == "ProcessID" ? pid : uid) = value;
        } else {
          sd_bus_message_skip(reply, "v");
        }
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    if (!pid || !uid) return std::nullopt;
    // A unique connection name is never reused on one bus, so its answer stays true.
    if (creds_.size() > 1024) creds_.clear();
    Credentials c{pid_t(*pid), uid_t(*uid)};
    creds_.emplace(sender, c);
    return c;
  }

  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<BusBackend*>(userdata)->receive(m);
    return 0;
  }

  void receive(sd_bus_message* m) {
    // A signal matching both an any-name and a by-name rule comes here twice.
    uint64_t cookie = 0;
    sd_bus_message_get_cookie(m, &cookie);
    const char* senderText = sd_bus_message_get_sender(m);
    if (!senderText) return;
    std::string sender = senderText;
    if (m == lastMessage_ && cookie == lastCookie_ && sender == lastSender_) return;
    lastMessage_ = m;
    lastCookie_ = cookie;
    lastSender_ = sender;

    // Our posts carry a{sv}; a{ss} and no user information at all are accepted too, since
    // that is what generic tools such as dbus-send can write.
    bool full = sd_bus_message_has_signature(m, "sbsa{sv}") > 0;
    bool texts = !full && sd_bus_message_has_signature(m, "sbsa{ss}") > 0;
    if (!full && !texts && sd_bus_message_has_signature(m, "sbs") <= 0) return;
    const char* name = nullptr;
    int hasObject = 0;
    const char* object = nullptr;
    if (sd_bus_message_read(m, "sbs", &name, &hasObject, &object) < 0) return;
    DistributedNotification note;
    note.name = name;
    if (hasObject) note.object = std::string(object);
    if (full && sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        Value value;
        if (sd_bus_message_read_basic(m, 's', &key) > 0 && readVariant(m, &value))
          note.userInfo[key] = std::move(value);
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    }
    if (texts && sd_bus_message_enter_container(m, 'a', "{ss}") >= 0) {
      const char* key = nullptr;
      const char* value = nullptr;
      while (sd_bus_message_read(m, "{ss}", &key, &value) > 0) note.userInfo[key] = std::string(value);
      sd_bus_message_exit_container(m);
    }
    auto creds = credentials(sender);
    if (!creds) {
      base::logWarning(base::LogTag::notify,
                       note.name + " from " + sender + " dropped: the sender left the bus");
      return;
    }
    note.senderPID = creds->pid;
    note.senderUID = creds->uid;
    Deliver deliver;
    {
      std::lock_guard lock(mutex_);
      deliver = deliver_;
    }
    if (deliver) deliver(note);
  }

  sd_bus* bus_;
  int wakefd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  Deliver deliver_;
  std::deque<std::function<void()>> commands_;
  // Bus thread only.
  std::map<std::optional<std::string>, Match> matches_;
  std::map<std::string, Credentials> creds_;
  sd_bus_message* lastMessage_ = nullptr;
  uint64_t lastCookie_ = 0;
  std::string lastSender_;
};

}  // namespace

std::shared_ptr<DistributedBackend> SessionBusBackend::connect(
    const std::optional<std::string>& address) {
  sd_bus* bus = nullptr;
  if (int r = openBus(address, BusKind::session, &bus); r < 0) {
    base::logWarning(base::LogTag::notify, std::string("no session bus (") + std::strerror(-r) +
                                               "): notifications stay in this process");
    return nullptr;
  }
  return std::make_shared<BusBackend>(bus);
}

}  // namespace notify
