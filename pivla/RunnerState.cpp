#include "pivla/RunnerState.h"

#include <mutex>

namespace pivla {

namespace {

struct State {
  std::mutex lock;
  std::shared_ptr<davoz::HVMachine> machine;
  std::shared_ptr<const davoz::UEFIBoard> board;
};

// Never destroyed: threads the process ends with `_Exit` under may still read it.
State& state() {
  static auto* s = new State();
  return *s;
}

const std::shared_ptr<const davoz::UEFIBoard>& emptyBoard() {
  static const auto* board = new std::shared_ptr<const davoz::UEFIBoard>(std::make_shared<davoz::UEFIBoard>());
  return *board;
}

}  // namespace

std::shared_ptr<davoz::HVMachine> runningMachine() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().machine;
}

void setRunningMachine(std::shared_ptr<davoz::HVMachine> machine) {
  std::lock_guard<std::mutex> lock(state().lock);
  state().machine = std::move(machine);
}

std::shared_ptr<const davoz::UEFIBoard> runningBoard() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().board ? state().board : emptyBoard();
}

void setRunningBoard(std::shared_ptr<const davoz::UEFIBoard> board) {
  std::lock_guard<std::mutex> lock(state().lock);
  state().board = std::move(board);
}

std::shared_ptr<davoz::PresentingFrameSink> runnerFrames() {
  static const auto* sink = [] {
    auto* made = new std::shared_ptr<davoz::PresentingFrameSink>(std::make_shared<davoz::PresentingFrameSink>());
    (*made)->start();
    return made;
  }();
  return *sink;
}

std::atomic<int>& sigtermCount() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace pivla
