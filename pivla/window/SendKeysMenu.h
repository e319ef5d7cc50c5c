#pragma once
// The send-keys menus: the main menu's "Klavye Kısayolu Gönder" and the toolbar's keyboard menu
// list the user's key combinations from the send-key list file (edited in the control centre).
// A filler reads the file each time its menu is about to open, and again when the control
// centre says the list changed, so an edit shows without restarting the runner. Items send
// their Linux key codes to the window controller (`sendShortcut:`); a last item leads to the
// list's editor.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "networking/SendKeys.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/ui/Menu.h"

namespace pivla {

class GuestWindowController;

class SendKeysMenuFiller : public ui::NSObject, public ui::NSMenuDelegate {
 public:
  using Trailing = std::function<std::vector<std::shared_ptr<ui::NSMenuItem>>()>;

  // Makes a filler the menu's delegate, lists it in the controller's send-key menus and fills the
  // menu at once. The caller keeps the filler as long as the menu lives (the menu holds its
  // delegate weakly); the filler holds the controller weakly.
  static std::shared_ptr<SendKeysMenuFiller> install(const std::shared_ptr<ui::NSMenu>& menu,
                                                     std::weak_ptr<GuestWindowController> controller, bool symbols,
                                                     Trailing trailing = {});
  ~SendKeysMenuFiller() override;

  void menuNeedsUpdate(ui::NSMenu& menu) override { fill(menu); }
  // Rebuilds the menu from the list file; a menu whose controller is gone stays as it is.
  void fill(ui::NSMenu& menu);
  // Refills every live filler's menu of `controller` when the control centre says the list
  // changed, until the result is released. The running window (GuestWindow::run) holds it.
  static std::shared_ptr<void> observeChanges(std::shared_ptr<notify::DistributedNotificationCenter> center,
                                              std::weak_ptr<GuestWindowController> controller);
  // The symbol shown beside a combination in menus with symbols.
  static std::string symbolName(const vmnetd::SendKeyCombo& combo);

  std::weak_ptr<GuestWindowController> controller;
  Trailing trailing;
  bool symbols = false;

 protected:
  SendKeysMenuFiller() = default;

 private:
  std::weak_ptr<ui::NSMenu> menu_;
};

}  // namespace pivla
