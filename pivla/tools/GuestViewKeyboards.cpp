#include "pivla/tools/GuestViewKeyboards.h"

#include "pivla/tools/ToolsKeyboardSequence.h"
#include "pivla/window/GuestView.h"

namespace pivla {

void GuestViewKeyboards::sendVirtioKey(uint16_t code, bool down) {
  if (auto v = view_.lock(); v && v->kbd) v->kbd->sendKey(code, down);
}

std::optional<bool> GuestViewKeyboards::virtioDriven() const {
  auto v = view_.lock();
  if (!v || !v->kbd) return std::nullopt;
  return v->kbd->driverReady();
}

void GuestViewKeyboards::releaseHeldKeys() {
  if (auto v = view_.lock()) v->releaseHeldKeys();
}

std::shared_ptr<const graphics::CGImage> GuestViewKeyboards::picture() const {
  auto v = view_.lock();
  return v ? ToolsKeyboardSequence::pictureOf(*v) : nullptr;
}

}  // namespace pivla
