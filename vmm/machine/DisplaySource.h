#pragma once
// A device that makes guest frames for the host display. It hands each new frame to the frame
// sink the host connected; the host connects, replaces or disconnects the sink at any time from
// any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "vmm/machine/FrameSink.h"

namespace davoz {

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;

  // Null disconnects.
  void setFrameSink(std::shared_ptr<FrameSink> sink);
  // The connected sink, or null. The device holds the returned pointer for the frame it
  // delivers, so a sink replaced meanwhile still outlives that call.
  std::shared_ptr<FrameSink> frameSink() const;

 protected:
  // Hands one frame to the connected sink, if any.
  void deliverFrame(std::span<const uint8_t> pixels, int width, int height) const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<FrameSink> sink_;
};

}  // namespace davoz
