#pragma once
// Opens an sd-bus connection: to the bus at `address` when one is given (a test's private
// daemon), else to the user's session bus or the system bus.
#include <systemd/sd-bus.h>

#include <optional>
#include <string>

namespace notify {

enum class BusKind { session, system };

// Returns 0 or a negative errno; on failure *bus is null.
int openBus(const std::optional<std::string>& address, BusKind kind, sd_bus** bus);

}  // namespace notify
