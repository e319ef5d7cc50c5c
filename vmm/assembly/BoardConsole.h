#pragma once
// The console every machine of this monitor has: the PL011 at the map's console address, its
// interrupt on the console SPI. Both boards make it before any other device, so it keeps the
// first place in the machine's device list; the runner's tool modes make it for their bare
// machines with this same call.
#include <memory>

#include "vmm/machine/DeviceRecord.h"
#include "vmm/machine/PL011.h"

namespace davoz {

class HVMachine;

namespace BoardConsole {

// Attaches the console to `machine`; what the guest writes goes to `sink` (none: only kept in
// the UART's output). Register accesses are logged with the machine's HV_TRACE.
std::shared_ptr<PL011> attach(const std::shared_ptr<HVMachine>& machine, PL011::Sink sink);

// What the device tree and the ACPI tables say about the console.
DeviceRecord record(const PL011& console);

}  // namespace BoardConsole

}  // namespace davoz
