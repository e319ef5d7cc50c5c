#pragma once
// The display resolution text of the firmware's initial mode ("1920x1080").
#include <cstdint>
#include <optional>
#include <string>

namespace davoz::UEFIVarStore {

struct Resolution {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

// "<width>x<height>", case and surrounding white space ignored, empty pieces between "x"s
// dropped; 640...8192 by 480...8192.
std::optional<Resolution> parseResolution(const std::optional<std::string>& text);

}  // namespace davoz::UEFIVarStore
