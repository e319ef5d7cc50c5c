#pragma once
// A source of guest frames for the host display. The source calls the frame callback once for
// each new frame with height rows of width × 4 bytes; the host sets or clears the callback at any
// time from any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace davoz {

class DisplaySource {
 public:
  using FrameCallback = std::function<void(std::span<const uint8_t> pixels, int width, int height)>;

  virtual ~DisplaySource() = default;

  // An empty callback clears it.
  void setOnFrame(FrameCallback callback);
  // A copy of the current callback, empty when none is set; the source calls the copy, so the
  // host may replace the callback while a frame is delivered.
  FrameCallback onFrame() const;

 private:
  mutable std::mutex lock_;
  FrameCallback onFrame_;
};

}  // namespace davoz
