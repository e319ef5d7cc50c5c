#include "vmm/assembly/BoardConsole.h"

#include "vmm/assembly/BoardBuilder.h"

namespace davoz::BoardConsole {

std::shared_ptr<PL011> attach(const std::shared_ptr<HVMachine>& machine, PL011::Sink sink) {
  BoardBuilder board(machine);
  return board.console(std::move(sink));
}

}  // namespace davoz::BoardConsole
