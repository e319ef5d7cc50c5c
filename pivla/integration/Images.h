#pragma once
// Images of the integration features: guest icons (Base64 PNG) decoded and scaled for menus and
// banners, and the stand-in for named system symbols.
//
// Main thread for the NSImage results; the decoding itself is pure.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/CGImage.h"
#include "platform/ui/Layer.h"

namespace pivla::integration {

// Absent unless the text is standard Base64 of a PNG (or TIFF) that decodes within the limits.
std::shared_ptr<const graphics::CGImage> decodeBase64Image(const std::string& base64);
std::shared_ptr<const graphics::CGImage> decodeImage(const std::vector<uint8_t>& bytes);
// The picture as a UI image of its pixel size.
std::shared_ptr<ui::NSImage> nsImage(const graphics::CGImage& image);
// The picture drawn over a square of `side` pixels (source-over, high interpolation).
std::shared_ptr<ui::NSImage> sizedImage(const graphics::CGImage& image, int side);
// A named system symbol of `side` pixels, its accessibility description the name; none for an
// unknown name.
std::shared_ptr<ui::NSImage> symbolImage(const std::string& name, int side = 16);

}  // namespace pivla::integration
