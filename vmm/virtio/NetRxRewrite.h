#pragma once
// A process-wide hook that may replace each frame received from a network back end before it
// reaches the guest (the runner adds a time-server option to DHCP replies through it).
//
// The hook is read on every receive thread without a lock: install it before any network
// device starts, and never change it while one runs.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace davoz::NetRxRewrite {

// Returns a replacement frame, or nothing to keep the received one.
using Hook =
    std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& frame)>;

// The one hook of the process; empty by default.
Hook& hook();

}  // namespace davoz::NetRxRewrite
