#pragma once
// Host sleep and wake, and screen lock and unlock, from the login manager (logind) on the
// system bus: PrepareForSleep(true/false) of the manager, and the Lock/Unlock signals and the
// LockedHint property of this process's session. Only signals sent by the connection that owns
// the login manager's name count; anybody else on the bus can send a signal with the same
// path and member. Where there is no system bus, callers inject the same events themselves.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/DispatchQueue.h"

namespace power {

enum class HostEvent { willSleep, didWake, screenLocked, screenUnlocked };
std::string toString(HostEvent event);

class LoginEvents {
 public:
  using Handler = std::function<void(HostEvent)>;
  static constexpr const char* kService = "org.freedesktop.login1";
  static constexpr const char* kManagerPath = "/org/freedesktop/login1";

  // address absent: the system bus. Null (after a line on standard error) when no bus can be
  // reached. Events go to `handler` on `queue`, in the order the bus delivered them; a lock or
  // unlock that does not change the screen's state is not repeated.
  static std::unique_ptr<LoginEvents> connect(const std::optional<std::string>& address,
                                              std::shared_ptr<runloop::DispatchQueue> queue,
                                              Handler handler);
  // No event is queued after the destructor returns.
  virtual ~LoginEvents() = default;

 protected:
  LoginEvents() = default;
};

}  // namespace power
