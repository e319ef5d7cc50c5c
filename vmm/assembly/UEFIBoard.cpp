#include "vmm/assembly/UEFIBoard.h"

namespace davoz {

UEFIBoard::UEFIBoard(std::shared_ptr<HVMachine> machine, Devices devices, UEFIEntry entry, BackEnds backEnds)
    : machine_(std::move(machine)), devices_(std::move(devices)), entry_(entry), backEnds_(std::move(backEnds)) {}

UEFIBoard::~UEFIBoard() {
  devices_ = Devices{};
  machine_.reset();
  // The back ends in the reverse of their creation.
  backEnds_.host.reset();
  while (!backEnds_.functions.empty()) backEnds_.functions.pop_back();
  backEnds_.vmnet.reset();
}

}  // namespace davoz
