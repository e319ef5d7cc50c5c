/*
 * Answers the desktop notification calls from one background thread that does all bus work once
 * the constructor has returned. Each accepted Notify call is unpacked into a record, stored under
 * a mutex and announced to waiting tests. Clicks go the other way: a test thread only queues them,
 * and the bus thread sends them as signals on its next round. This split matters because an sd-bus
 * connection must not be used by two threads at once.
 */
#pragma once
// A notification server for the tests: owns org.freedesktop.Notifications on a private bus,
// records what it is asked to show, and clicks notifications on request.
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify/BusConnection.h"

namespace usernotify::testing {

class FakeNotificationServer {
 public:
  struct Shown {
    uint32_t id = 0;
    std::string app, summary, body;
    std::vector<std::string> actions;
    std::optional<std::string> imagePath;
  };

  explicit FakeNotificationServer(const std::string& address, bool refuseNotify = false)
      : refuse_(refuseNotify) {
    if (notify::openBus(address, notify::BusKind::session, &bus_) < 0) return;
    sd_bus_add_object(bus_, &slot_, "/org/freedesktop/Notifications", &FakeNotificationServer::onCall, this);
    // This call waits for the bus's answer, so a client made after the constructor returns finds
    // the name already owned.
    sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeNotificationServer() {
    // The thread has to be joined before the slot and the connection are released, since run()
    // uses both until it sees the flag.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }

  // Waits (up to a generous bound) until `count` notifications were shown; gives those shown.
  std::vector<Shown> waitForShown(size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return shown_.size() >= count; });
    return shown_;
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Emits ActionInvoked for the notification from the server's own connection.
  void click(uint32_t id, const std::string& action) {
    std::lock_guard lock(mutex_);
    clicks_.push_back({id, action});
  }

 private:
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    const char* iface = "org.freedesktop.Notifications";
    // Answered even when refuse_ is set, so a refusing server still looks present and only Notify
    // fails.
    if (sd_bus_message_is_method_call(m, iface, "GetServerInformation"))
      return sd_bus_reply_method_return(m, "ssss", "fake", "kelto", "1", "1.2");
    if (!sd_bus_message_is_method_call(m, iface, "Notify")) return 0;
    if (self->refuse_) return sd_bus_error_set(error, "org.example.Refused", "Bildirim reddedildi");
    Shown s;
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    s.app = app;
    s.summary = summary;
    s.body = body;
    // Reading gives 0 at the end of the array, which ends the loop. The strings belong to the
    // message, so they are copied.
    sd_bus_message_enter_container(m, 'a', "s");
    const char* action;
    while (sd_bus_message_read(m, "s", &action) > 0) s.actions.push_back(action);
    sd_bus_message_exit_container(m);
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key;
      sd_bus_message_read(m, "s", &key);
      const char* value;
      // A value of another type fails the read and is skipped instead; the entry must be fully
      // consumed before it can be left.
      if (std::string(key) == "image-path" && sd_bus_message_read(m, "v", "s", &value) >= 0)
        s.imagePath = value;
      else
        sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    {
      std::lock_guard lock(self->mutex_);
      // Ids start at 1 and follow the order of shown_. The reply goes out before this thread emits
      // any later click, so the client learns the id first.
      s.id = ++self->lastID_;
      self->shown_.push_back(s);
    }
    self->cv_.notify_all();
    return sd_bus_reply_method_return(m, "u", s.id);
  }

  void run() {
    while (!stop_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      std::deque<std::pair<uint32_t, std::string>> clicks;
      {
        std::lock_guard lock(mutex_);
        clicks.swap(clicks_);
      }
      for (const auto& [id, action] : clicks)
        sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "ActionInvoked", "us", id, action.c_str());
      if (!clicks.empty()) sd_bus_flush(bus_);
      // Waits at most 20 ms, because click() does not wake the bus; this also bounds how long a
      // stop goes unnoticed.
      sd_bus_wait(bus_, 20'000);
    }
  }

  bool refuse_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Shown> shown_;
  std::deque<std::pair<uint32_t, std::string>> clicks_;
  uint32_t lastID_ = 0;
};

}  // namespace usernotify::testing
