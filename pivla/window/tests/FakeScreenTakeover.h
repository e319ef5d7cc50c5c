#pragma once
// Seamless mode's hold on the guest view as a test gives it: every pointer lands at `at` (none:
// nowhere), and the pictures shown are counted.
#include <cstdint>
#include <optional>
#include <utility>

#include "pivla/window/GuestView.h"

namespace pivla::windowtest {

class FakeScreenTakeover : public GuestView::ScreenTakeover {
 public:
  std::optional<std::pair<int64_t, int64_t>> absolutePointer(CGPoint) const override { return at; }
  void contentsShown(const GuestView::Contents& c) override {
    ++shown;
    lastWidth = c.width;
  }
  std::optional<std::pair<int64_t, int64_t>> at;
  int shown = 0;
  int lastWidth = 0;
};

}  // namespace pivla::windowtest
