/*
 * Decodes guest pictures and turns them into UI images. Base64 text becomes bytes, the bytes are
 * decoded under a size limit, and a failure at either step comes back as a null pointer instead of
 * an error. Scaling draws the picture into a square bitmap first and then takes the same
 * pixel-copying path as an unscaled picture.
 */
#include "pivla/integration/Images.h"

#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "platform/ui/SymbolImage.h"
#include "vmm/agent/Clipboard.h"

namespace pivla::integration {

std::shared_ptr<const graphics::CGImage> decodeImage(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  // Guest icons are small; a picture claiming more than 4096 pixels a side is refused unread.
  graphics::ImageLimits limits;
  limits.maxDimension = 4096;
  limits.maxPixels = int64_t{4096} * 4096;
  auto source = graphics::CGImageSource::createWithData(bytes, limits);
  return source ? source->createImageAtIndex(0) : nullptr;
}

std::shared_ptr<const graphics::CGImage> decodeBase64Image(const std::string& base64) {
  auto bytes = davoz::Base64::decode(base64);
  return bytes ? decodeImage(*bytes) : nullptr;
}

std::shared_ptr<ui::NSImage> nsImage(const graphics::CGImage& image) {
  auto pixels = image.pixels();
  std::vector<uint8_t> bytes(pixels.begin(), pixels.end());
  // The fourth byte of a bgrx pixel carries no alpha, so it is set to opaque: 10 20 30 0 becomes
  // 10 20 30 255. Premultiplied pixels keep the alpha they have.
  if (image.layout() == graphics::PixelLayout::bgrx)
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
  return std::make_shared<ui::NSImage>(image.width(), image.height(), std::move(bytes), image.bytesPerRow());
}

std::shared_ptr<ui::NSImage> sizedImage(const graphics::CGImage& image, int side) {
  auto bitmap = graphics::CGBitmapContext::create(side, side, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  bitmap->setInterpolationQuality(graphics::CGInterpolationQuality::high);
  // The target rectangle is the whole square, so proportions are not kept: a 64 by 32 picture with
  // side 16 comes out 16 by 16.
  bitmap->drawImage(image, CGRect(0, 0, side, side));
  auto drawn = bitmap->makeImage();
  return drawn ? nsImage(*drawn) : nullptr;
}

std::shared_ptr<ui::NSImage> symbolImage(const std::string& name, int side) {
  // One pixel per point: these pictures are drawn into pixel bitmaps of `side` pixels.
  return ui::systemSymbolImage(name, name, {side / 1.2}, 1);
}

}  // namespace pivla::integration
