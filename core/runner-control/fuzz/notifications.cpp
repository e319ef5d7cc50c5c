// Notifications another process of the user may post to the application or a runner: the pid
// in the object, a suspend request's folder and the battery saver's status. One line for the
// object, then one "<type><key>=<value>" line per user-information entry (type s text, i integer,
// d real, b Boolean).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/runner-control/GuestIPC.h"
#include "vmm/runner/BatterySaver.h"

namespace {

notify::DistributedNotification note(const std::string& text) {
  notify::DistributedNotification n;
  n.name = kelto::GuestIPC::pauseRequest;
  n.senderUID = ::getuid();
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      if (!line.empty()) n.object = line;
      continue;
    }
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos || eq < 1) continue;
    std::string key = line.substr(1, eq - 1), value = line.substr(eq + 1);
    switch (line[0]) {
      case 'i': n.userInfo[key] = static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10)); break;
      case 'd': n.userInfo[key] = std::strtod(value.c_str(), nullptr); break;
      case 'b': n.userInfo[key] = value == "1"; break;
      default: n.userInfo[key] = value; break;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto n = note(std::string(reinterpret_cast<const char*>(data), size));
  (void)n.textUserInfo();
  const auto pid = kelto::GuestIPC::pidFromObject(n.object);
  // Sent as if by the runner named, so that every check past the sender's is reached.
  n.senderPID = pid.value_or(0);
  const std::string bundle = "/home/u/VMs/Win.kelto";
  if (auto folder = kelto::GuestIPC::Runner::suspendFolder(n, pid.value_or(0), bundle)) {
    if (!pid || folder->empty()) std::abort();
  }
  (void)kelto::GuestIPC::Runner::acceptsAnswer(n, bundle);
  if (auto status = davoz::BatterySaverStatus::fromUserInfo(&n.userInfo)) {
    if (status->reason.empty()) std::abort();
    (void)status->userInfo();
  }
  return 0;
}
