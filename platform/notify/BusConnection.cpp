#include "platform/notify/BusConnection.h"

namespace notify {

int openBus(const std::optional<std::string>& address, BusKind kind, sd_bus** bus) {
  *bus = nullptr;
  int r;
  if (address) {
    r = sd_bus_new(bus);
    if (r >= 0) r = sd_bus_set_address(*bus, address->c_str());
    if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
    if (r >= 0) r = sd_bus_start(*bus);
  } else {
    r = kind == BusKind::session ? sd_bus_open_user(bus) : sd_bus_open_system(bus);
  }
  if (r < 0) *bus = sd_bus_unref(*bus);
  return r < 0 ? r : 0;
}

}  // namespace notify
