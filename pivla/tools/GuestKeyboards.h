#pragma once
// The guest view's side of the keyboard installer: the virtio keyboard's keys and whether the
// guest's driver has it up (nothing: the board has no virtio keyboard), letting go of the keys
// the user holds, and the picture the view shows now. GuestViewKeyboards plays it for a window.
//
// Main thread.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/graphics/CGImage.h"

namespace pivla {

class GuestKeyboards {
 public:
  virtual ~GuestKeyboards() = default;
  virtual void sendVirtioKey(uint16_t code, bool down) = 0;
  virtual std::optional<bool> virtioDriven() const = 0;
  virtual void releaseHeldKeys() = 0;
  virtual std::shared_ptr<const graphics::CGImage> picture() const = 0;
};

}  // namespace pivla
