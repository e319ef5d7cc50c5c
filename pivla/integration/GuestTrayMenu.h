#pragma once
// The guest's notification-area icons as one item in the menu bar: its menu lists the icons by
// their tool tips, the hidden (overflow) icons in a submenu; choosing one clicks the icon in the
// guest with the left button, with Option held with the right button (its context menu).
// GuestIntegrations owns the single instance, feeds it the guest's reports and decides when
// the item shows.
//
// Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"
#include "vmm/agent/NotifyTrayPolicy.h"

namespace pivla {

class GuestIntegrations;

class GuestTrayMenu : public ui::NSObject {
 public:
  static constexpr size_t maxCachedIcons = 256;
  static std::shared_ptr<GuestTrayMenu> make(std::weak_ptr<GuestIntegrations> owner);

  void setVisible(bool visible);
  void apply(int64_t seq, const std::vector<davoz::GuestTrayItem>& items);
  void rebuild();
  // Empties the model and the icon cache and rebuilds (agent loss, new session, tray off).
  void clear();
  void click(int64_t id, davoz::GuestTrayButton button);
  std::string debugSummary() const;
  // Draws the menu's contents into a PNG file (a test's look at it).
  void snapshot(const std::string& path);

  const davoz::TrayMenuModel& model() const { return model_; }
  const std::shared_ptr<ui::NSStatusItem>& item() const { return item_; }
  // Removes the status item from the status bar (agent gone).
  void removeItem();
  const std::shared_ptr<ui::NSMenu>& menu() const { return menu_; }
  size_t cachedIcons() const { return images_.size(); }  // for tests

  // The 18 × 18 template image of the status item: a task bar with its notification icons.
  static std::shared_ptr<ui::NSImage> statusIcon();
  // The row's icon as a prepared 16 × 16 image (cached by its Base64 text), or none.
  std::shared_ptr<ui::NSImage> icon(const std::optional<std::string>& base64);

 private:
  explicit GuestTrayMenu(std::weak_ptr<GuestIntegrations> owner);
  void addItems(const davoz::TrayMenuModel::Row& row, ui::NSMenu& into);

  std::weak_ptr<GuestIntegrations> owner_;
  davoz::TrayMenuModel model_;
  std::shared_ptr<ui::NSStatusItem> item_;
  std::shared_ptr<ui::NSMenu> menu_;
  std::map<std::string, std::shared_ptr<ui::NSImage>> images_;
};

}  // namespace pivla
