#pragma once
// The running machine's board as the window reads it (its paravirtual display, the game devices'
// count), once the boot thread made it. The run's state plays it.
//
// Any thread may ask; the board is set once.
#include <memory>

namespace davoz {
class UEFIBoard;
}

namespace pivla {

class RunningBoard {
 public:
  virtual ~RunningBoard() = default;
  // None until the boot thread made it.
  virtual std::shared_ptr<const davoz::UEFIBoard> board() const = 0;
};

}  // namespace pivla
