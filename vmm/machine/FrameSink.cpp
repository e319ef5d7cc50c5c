/*
 * Adapts a plain callback to the frame sink interface, running it synchronously on the thread that
 * delivers the frame.
 */
#include "vmm/machine/FrameSink.h"

#include <utility>

namespace davoz {

namespace {

class CallingSink final : public FrameSink {
 public:
  explicit CallingSink(Function function) : function_(std::move(function)) {}
  void frame(std::span<const uint8_t> pixels, int width, int height) override {
    // An empty function drops the frame, since calling it would throw.
    if (function_) function_(pixels, width, height);
  }

 private:
  const Function function_;
};

}  // namespace

std::shared_ptr<FrameSink> FrameSink::calling(Function function) {
  return std::make_shared<CallingSink>(std::move(function));
}

}  // namespace davoz
