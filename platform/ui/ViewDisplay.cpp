/*
 * Renders a view's widget into a transparent offscreen image and copies the pixels into an
 * NSImage.
 */
#include "platform/ui/ViewDisplay.h"

#include <QImage>
#include <cstring>

#include "platform/ui/Backing.h"

namespace ui {

std::shared_ptr<NSImage> cacheDisplay(NSView& view) {
  QWidget* w = view.backing().widget;
  if (!w || w->width() <= 0 || w->height() <= 0) return nullptr;
  QImage image(w->width(), w->height(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  w->render(&image);
  std::vector<uint8_t> bgra(size_t(image.sizeInBytes()));
  // The copy keeps the image's row stride, so bytesPerLine is passed along with it.
  std::memcpy(bgra.data(), image.constBits(), bgra.size());
  return std::make_shared<NSImage>(image.width(), image.height(), std::move(bgra), int(image.bytesPerLine()));
}

}  // namespace ui
