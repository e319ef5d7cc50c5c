#pragma once
// Decodes the device-independent bitmap of an icon image (colour bitmap plus 1-bit mask, stacked
// in twice the icon height) into an RGBA picture.
#include <cstdint>
#include <optional>
#include <span>

#include "exe-inspect/RGBAImage.h"

namespace exeinspect {

namespace DIBDecoder {
constexpr int64_t maxWidth = 1024;
constexpr int64_t maxHeightField = 2049;

std::optional<RGBAImage> decode(std::span<const uint8_t> data);
}  // namespace DIBDecoder

}  // namespace exeinspect
