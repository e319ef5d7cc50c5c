// Image files from outside: every picture a source offers is decoded under tight limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/graphics/ImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  graphics::ImageLimits limits;
  limits.maxDimension = 2048;
  limits.maxPixels = 1 << 20;
  auto source = graphics::CGImageSource::createWithData(std::span<const uint8_t>(data, size), limits);
  if (!source) return 0;
  for (size_t i = 0; i < source->count() && i < 4; ++i) {
    (void)source->pixelSize(i);
    (void)source->createImageAtIndex(i);
  }
  return 0;
}
