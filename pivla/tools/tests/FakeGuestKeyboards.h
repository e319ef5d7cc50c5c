#pragma once
// The guest view's keyboards as the test sets them: the virtio keyboard (absent, or whether its
// driver is up) records its keys, releases negative; the picture is the fake guest's screen.
#include <vector>

#include "pivla/tools/GuestKeyboards.h"
#include "pivla/tools/ToolsKeyboardSequence.h"

namespace pivla {

class FakeGuestKeyboards : public GuestKeyboards {
 public:
  explicit FakeGuestKeyboards(ToolsKeyboardSequence::Guest& screen) : screen_(screen) {}
  void sendVirtioKey(uint16_t code, bool down) override { codes.push_back(down ? code : -int(code)); }
  std::optional<bool> virtioDriven() const override { return driven; }
  void releaseHeldKeys() override { ++releases; }
  std::shared_ptr<const graphics::CGImage> picture() const override { return screen_.picture(); }

  std::optional<bool> driven;
  std::vector<int> codes;
  int releases = 0;

 private:
  ToolsKeyboardSequence::Guest& screen_;
};

}  // namespace pivla
