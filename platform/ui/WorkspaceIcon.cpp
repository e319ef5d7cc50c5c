/*
 * Picks an icon for a path, paints it into a transparent bitmap at the main screen's scale and
 * hands the pixels over as an image measured in points.
 */
#include "platform/ui/WorkspaceIcon.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <cmath>
#include <cstring>

#include "platform/ui/Screen.h"

namespace ui {

std::shared_ptr<NSImage> iconForFile(const std::string& path, double points) {
  QFileInfo info(QString::fromStdString(path));
  QIcon icon;
  if (info.exists()) icon = QFileIconProvider().icon(info);
  if (icon.isNull())
    icon = QApplication::style()->standardIcon(info.isDir() ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
  auto screen = NSScreen::mainScreen();
  const double scale = screen && screen->backingScaleFactor > 0 ? screen->backingScaleFactor : 1;
  // 16 points at scale 2 make 32 pixels a side; at least one pixel is kept for tiny sizes.
  const int side = std::max(1, int(std::lround(points * scale)));
  QImage picture(side, side, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  {
    // The block ends the painter before the pixels are read.
    QPainter painter(&picture);
    icon.paint(&painter, QRect(0, 0, side, side));
  }
  std::vector<uint8_t> bytes(size_t(picture.bytesPerLine()) * size_t(side));
  std::memcpy(bytes.data(), picture.constBits(), bytes.size());
  auto image = std::make_shared<NSImage>(side, side, std::move(bytes), int(picture.bytesPerLine()));
  // Set back to points, or the 32-pixel picture would count as 32 points.
  image->setSize(CGSize{points, points});
  return image;
}

}  // namespace ui
