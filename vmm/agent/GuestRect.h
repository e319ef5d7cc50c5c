#pragma once
// A rectangle in the guest's desktop coordinates, as the agent reports monitors and as the
// pointer mapping uses them.
#include <cstdint>

namespace davoz {

struct GuestRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;

  bool isValid() const { return width > 0 && height > 0; }
  bool operator==(const GuestRect&) const = default;
};

}  // namespace davoz
