#pragma once
// The console every machine of this monitor has: the PL011 at the map's console address, its
// interrupt on the console SPI. Both boards make it before any other device, so it keeps the
// first place in the machine's device list (BoardBuilder::console); the runner's tool modes make
// it for their bare machines with this call.
#include <memory>

#include "vmm/machine/PL011.h"

namespace davoz {

class HVMachine;

namespace BoardConsole {

// Attaches the console to `machine` (BoardBuilder::console, for a machine no board describes);
// what the guest writes goes to `sink` (none: only kept in the UART's output). Register accesses
// are logged with the machine's HV_TRACE.
std::shared_ptr<PL011> attach(const std::shared_ptr<HVMachine>& machine, PL011::Sink sink);

}  // namespace BoardConsole

}  // namespace davoz
