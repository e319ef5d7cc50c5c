#pragma once
// The running machine's board the test made.
#include <memory>

#include "pivla/window/RunningBoard.h"

namespace pivla::windowtest {

class FakeRunningBoard : public RunningBoard {
 public:
  explicit FakeRunningBoard(std::shared_ptr<const davoz::UEFIBoard> b) : board_(std::move(b)) {}
  std::shared_ptr<const davoz::UEFIBoard> board() const override { return board_; }

 private:
  std::shared_ptr<const davoz::UEFIBoard> board_;
};

}  // namespace pivla::windowtest
