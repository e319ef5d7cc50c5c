#pragma once
// Where display devices hand their frames. The sink belongs to the host side; a device calls
// frame() on its own thread (a vCPU thread under the device lock, or a scan-out thread) with
// height rows of width × 4 bytes that the device may change as soon as the call returns. A sink
// therefore copies what it keeps before returning and never waits on the host's presenters,
// which would stall the guest.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace davoz {

class FrameSink {
 public:
  using Function = std::function<void(std::span<const uint8_t> pixels, int width, int height)>;

  virtual ~FrameSink() = default;

  virtual void frame(std::span<const uint8_t> pixels, int width, int height) = 0;

  // A sink that runs `function` inside the device's call: for tests and tools that look at each
  // frame where it is made. It must be quick and must not call back into the device.
  static std::shared_ptr<FrameSink> calling(Function function);
};

}  // namespace davoz
