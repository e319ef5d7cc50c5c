#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/notify/tests/PrivateBus.h"
#include "platform/power/LoginEvents.h"
#include "platform/runloop/DispatchQueue.h"

namespace power {
namespace {

constexpr const char* kSession = "/org/freedesktop/login1/session/_31";

sd_bus* open(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// The login manager as the tests need it: owns the name, answers GetSessionByPID with kSession
// and sends what the test asks, all from its own thread.
class FakeLogin {
 public:
  explicit FakeLogin(const std::string& address) : bus_(open(address)) {
    if (!bus_) return;
    sd_bus_add_object(bus_, &slot_, LoginEvents::kManagerPath, &FakeLogin::onCall, this);
    owned_ = sd_bus_request_name(bus_, LoginEvents::kService, 0) >= 0;
    thread_ = std::thread([this] { run(); });
  }
  ~FakeLogin() {
    if (!bus_) return;
    stop_ = true;
    thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool owned() const { return owned_; }

  void sleep(bool sleeping) {
    post([this, sleeping] {
      sd_bus_emit_signal(bus_, LoginEvents::kManagerPath, "org.freedesktop.login1.Manager",
                         "PrepareForSleep", "b", int(sleeping));
    });
  }
  void sessionSignal(const char* path, const char* member) {
    post([this, path, member] {
      sd_bus_emit_signal(bus_, path, "org.freedesktop.login1.Session", member, "");
    });
  }
  void lockedHint(bool locked) {
    post([this, locked] {
      sd_bus_emit_signal(bus_, kSession, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                         "sa{sv}as", "org.freedesktop.login1.Session", 2, "Active", "b", 1,
                         "LockedHint", "b", int(locked), 0);
    });
  }

 private:
  static int onCall(sd_bus_message* m, void*, sd_bus_error*) {
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID"))
      return sd_bus_reply_method_return(m, "o", kSession);
    return 0;
  }
  void post(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(f));
  }
  void run() {
    while (!stop_) {
      for (;;) {
        std::function<void()> f;
        {
          std::lock_guard lock(mutex_);
          if (commands_.empty()) break;
          f = std::move(commands_.front());
          commands_.pop_front();
        }
        f();
      }
      sd_bus_flush(bus_);
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 5000);  // 5 ms: commands are polled
    }
  }

  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  bool owned_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
};

class Recorder {
 public:
  LoginEvents::Handler handler() {
    return [this](HostEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(toString(e));
      cv_.notify_all();
    };
  }
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A private bus with the login manager on it, and a watcher connected to it.
class LoginEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    login = std::make_unique<FakeLogin>(bus.address());
    ASSERT_TRUE(login->owned());
    events = LoginEvents::connect(bus.address(), runloop::DispatchQueue::makeSerial("login"),
                                  recorder.handler());
    ASSERT_TRUE(events);
  }
  notify::testing::PrivateBus bus;
  std::unique_ptr<FakeLogin> login;
  Recorder recorder;
  std::unique_ptr<LoginEvents> events;
};

TEST_F(LoginEventsTest, SleepWakeAndTheSessionsLockState) {

  login->sleep(true);
  login->sleep(false);
  login->sessionSignal(kSession, "Lock");
  login->sessionSignal(kSession, "Lock");  // already locked: not repeated
  login->lockedHint(false);
  login->sessionSignal(kSession, "Unlock");  // already unlocked
  login->sessionSignal("/org/freedesktop/login1/session/_32", "Lock");  // another session
  login->lockedHint(true);
  EXPECT_EQ(recorder.waitFor(5), (std::vector<std::string>{"willSleep", "didWake", "screenLocked",
                                                           "screenUnlocked", "screenLocked"}));
}

TEST_F(LoginEventsTest, SignalsFromAnyoneButTheLoginManagerAreIgnored) {

  sd_bus* forger = open(bus.address());
  ASSERT_TRUE(forger);
  ASSERT_GE(sd_bus_emit_signal(forger, LoginEvents::kManagerPath, "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", 1),
            0);
  ASSERT_GE(sd_bus_emit_signal(forger, kSession, "org.freedesktop.login1.Session", "Lock", ""), 0);
  // A round trip: the daemon has routed both signals before it answers.
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(forger, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", nullptr, &reply, ""),
            0);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(forger);

  login->sleep(false);
  EXPECT_EQ(recorder.waitFor(1), (std::vector<std::string>{"didWake"}));
}

TEST(LoginEvents, ALoginManagerThatArrivesLaterIsFollowed) {
  notify::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  Recorder recorder;
  auto events = LoginEvents::connect(bus.address(), runloop::DispatchQueue::makeSerial("login"),
                                     recorder.handler());
  ASSERT_TRUE(events);
  {
    FakeLogin login(bus.address());
    ASSERT_TRUE(login.owned());
    login.sleep(true);
    EXPECT_EQ(recorder.waitFor(1), (std::vector<std::string>{"willSleep"}));
  }
  // Its successor is believed, not the one that left.
  FakeLogin next(bus.address());
  ASSERT_TRUE(next.owned());
  next.sleep(false);
  EXPECT_EQ(recorder.waitFor(2), (std::vector<std::string>{"willSleep", "didWake"}));
}

TEST(LoginEvents, NoBusGivesNothingToWatch) {
  Recorder recorder;
  EXPECT_FALSE(LoginEvents::connect(std::string("unix:path=/nonexistent/kelto-bus"),
                                    runloop::DispatchQueue::makeSerial("login"),
                                    recorder.handler()));
}

}  // namespace
}  // namespace power
