#pragma once
// Status items in the menu bar's status area: the freedesktop tray where the session has one
// (Qt's system tray), otherwise recorded only. The item's menu opens on a click.
//
// Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Menu.h"

namespace ui {

struct StatusItemBacking;

class NSStatusItem : public NSObject {
 public:
  ~NSStatusItem() override;
  std::string title() const { return title_; }
  void setTitle(const std::string& title);
  std::string toolTip() const { return toolTip_; }
  void setToolTip(const std::string& tip);
  std::shared_ptr<NSImage> image() const { return image_; }
  void setImage(std::shared_ptr<NSImage> image);
  std::shared_ptr<NSMenu> menu() const { return menu_; }
  void setMenu(std::shared_ptr<NSMenu> menu);
  bool isVisible() const { return visible_; }
  void setVisible(bool visible);
  // Whether the session's tray shows it (false: recorded only).
  bool isInTray() const;
  // A click on the item: updates and shows its menu (or sends the action with no menu).
  void click();
  Selector action;
  std::weak_ptr<NSObject> target;

 private:
  friend class NSStatusBar;
  NSStatusItem();
  void sync();
  std::string title_, toolTip_;
  std::shared_ptr<NSImage> image_;
  std::shared_ptr<NSMenu> menu_;
  bool visible_ = true;
  std::unique_ptr<StatusItemBacking> backing_;
};

class NSStatusBar {
 public:
  static NSStatusBar& systemStatusBar();
  std::shared_ptr<NSStatusItem> statusItemWithLength(double length);
  void removeStatusItem(const std::shared_ptr<NSStatusItem>& item);
  std::vector<std::shared_ptr<NSStatusItem>> items() const { return items_; }

 private:
  std::vector<std::shared_ptr<NSStatusItem>> items_;
};

}  // namespace ui
