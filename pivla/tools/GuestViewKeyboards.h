#pragma once
// The keyboards and picture of a window's guest view, for the keyboard installer. The view is
// held weakly: a closed window's view has no keyboard and no picture.
//
// Main thread.
#include <memory>

#include "pivla/tools/GuestKeyboards.h"

namespace pivla {

class GuestView;

class GuestViewKeyboards : public GuestKeyboards {
 public:
  explicit GuestViewKeyboards(std::weak_ptr<GuestView> view) : view_(std::move(view)) {}

  void sendVirtioKey(uint16_t code, bool down) override;
  std::optional<bool> virtioDriven() const override;
  void releaseHeldKeys() override;
  std::shared_ptr<const graphics::CGImage> picture() const override;

 private:
  std::weak_ptr<GuestView> view_;
};

}  // namespace pivla
