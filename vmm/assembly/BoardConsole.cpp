#include "vmm/assembly/BoardConsole.h"

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"

namespace davoz::BoardConsole {

std::shared_ptr<PL011> attach(const std::shared_ptr<HVMachine>& machine, PL011::Sink sink) {
  auto uart = std::make_shared<PL011>(VirtMap::uart, std::move(sink), machine->settings().trace,
                                      machine->interrupts().spiLine(VirtMap::SPI::uart));
  machine->attach(uart);
  return uart;
}

DeviceRecord record(const PL011& console) {
  return recordOf(DeviceRecord::Kind::console, console, VirtMap::SPI::uart);
}

}  // namespace davoz::BoardConsole
