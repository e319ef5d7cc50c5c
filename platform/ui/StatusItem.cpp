/*
 * Keeps status items and mirrors them to Qt's system tray when there is one. The setters store a
 * value and call sync(), which pushes the whole state to the tray icon; without a tray the stored
 * values remain readable and click() still works.
 */
#include "platform/ui/StatusItem.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"

namespace ui {

struct StatusItemBacking {
  QPointer<QSystemTrayIcon> tray;
  // The QPointer turns null if Qt deletes the icon first, so the check avoids touching a dead one.
  ~StatusItemBacking() {
    if (tray) tray->hide();
    deleteWhenIdle(tray.data());
  }
};

NSStatusBar& NSStatusBar::systemStatusBar() {
  static NSStatusBar bar;
  return bar;
}

std::shared_ptr<NSStatusItem> NSStatusBar::statusItemWithLength(double) {
  auto item = std::shared_ptr<NSStatusItem>(new NSStatusItem());
  // The bar shares ownership, so an item lives on after its caller lets go, until
  // removeStatusItem().
  items_.push_back(item);
  item->sync();
  return item;
}

void NSStatusBar::removeStatusItem(const std::shared_ptr<NSStatusItem>& item) {
  items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end());
  if (item && item->backing_->tray) item->backing_->tray->hide();
}

NSStatusItem::NSStatusItem() : backing_(std::make_unique<StatusItemBacking>()) {
  // Qt needs its application object before the tray can be queried. The answer is taken once per
  // item, at construction.
  ensureQtApplication();
  // The freedesktop tray when the session has one; otherwise the item is only recorded.
  if (QSystemTrayIcon::isSystemTrayAvailable()) backing_->tray = new QSystemTrayIcon();
}

// Defined here because destroying the unique_ptr needs the complete StatusItemBacking.
NSStatusItem::~NSStatusItem() = default;

void NSStatusItem::setTitle(const std::string& title) {
  title_ = title;
  sync();
}
void NSStatusItem::setToolTip(const std::string& tip) {
  toolTip_ = tip;
  sync();
}
void NSStatusItem::setImage(std::shared_ptr<NSImage> image) {
  image_ = std::move(image);
  sync();
}
void NSStatusItem::setMenu(std::shared_ptr<NSMenu> menu) {
  menu_ = std::move(menu);
  sync();
}
void NSStatusItem::setVisible(bool visible) {
  visible_ = visible;
  sync();
}

bool NSStatusItem::isInTray() const { return backing_->tray && backing_->tray->isVisible(); }

void NSStatusItem::click() {
  if (menu_) {
    menu_->update();
    // Under the item in the tray, else where the status area is: the top right of the screen
    // with the menu bar. Shown and left open, as a click on the item leaves it.
    QMenu* q = menu_->backing().ensure();
    QPoint at;
    const QRect icon = backing_->tray && backing_->tray->isVisible() ? backing_->tray->geometry() : QRect();
    if (icon.isValid() && !icon.isEmpty()) {
      at = icon.bottomLeft();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      // With an area ending at x = 1919 and a menu 200 wide, the menu opens at 1719.
      at = QPoint(area.right() - q->sizeHint().width(), area.top());
    }
    q->popup(at);
    return;
  }
  // Reached when there is no menu; a menu takes precedence over the action.
  if (!action.empty()) NSApplication::shared().sendAction(action, target.lock(), this);
}

void NSStatusItem::sync() {
  QSystemTrayIcon* tray = backing_->tray;
  if (!tray) return;
  tray->setToolTip(qs(toolTip_.empty() ? title_ : toolTip_));
  if (image_) tray->setIcon(QIcon(toQPixmap(*image_, QGuiApplication::palette().color(QPalette::WindowText))));
  if (menu_) tray->setContextMenu(menu_->backing().ensure());
  // An item with a title but no image stays out of the tray.
  tray->setVisible(visible_ && image_ != nullptr);
}

}  // namespace ui
