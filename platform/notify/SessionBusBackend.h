#pragma once
// Distributed notifications over a D-Bus bus (sd-bus): each post is one broadcast signal
// com.kelto.Notify.Posted on /com/kelto/Notify with the body (name, has object, object,
// a{sv} user information); receivers match on the name in arg0. The sender's process and user
// ids come from the bus daemon (GetConnectionCredentials on the sending connection); a signal
// whose sender has left the bus before that answer is dropped.
#include <memory>
#include <optional>
#include <string>

#include "platform/notify/DistributedNotificationCenter.h"

namespace notify {

namespace SessionBusBackend {

inline constexpr const char* kPath = "/com/kelto/Notify";
inline constexpr const char* kInterface = "com.kelto.Notify";
inline constexpr const char* kMember = "Posted";

// address absent: the user's session bus. Null (after a line on standard error) when no bus
// can be reached.
std::shared_ptr<DistributedBackend> connect(const std::optional<std::string>& address);

}  // namespace SessionBusBackend

}  // namespace notify
