/*
 * Formats the default Linux command line, taking the early console's address from the board's
 * memory map.
 */
#include "pivla/settings/BootDefaults.h"

#include "base/Log.h"
#include "vmm/machine/VirtMap.h"

namespace pivla {

std::string defaultLinuxCmdline() {
  return base::format("console=tty0 console=ttyAMA0 earlycon=pl011,0x%llx panic=1",
                      static_cast<unsigned long long>(davoz::VirtMap::uart));
}

}  // namespace pivla
