#include "vmm/assembly/UEFIBoard.h"

namespace davoz {

UEFIBoard::UEFIBoard(std::shared_ptr<HVMachine> machine, Devices devices, UEFIEntry entry,
                     std::vector<std::shared_ptr<void>> owned)
    : machine_(std::move(machine)), devices_(std::move(devices)), entry_(entry), owned_(std::move(owned)) {}

UEFIBoard::~UEFIBoard() {
  devices_ = Devices{};
  machine_.reset();
  while (!owned_.empty()) owned_.pop_back();
}

}  // namespace davoz
