#pragma once
// Menus: the main menu (shown as the menu bar of titled windows), context menus and pop-up
// menus. Before a menu shows, its delegate's menuNeedsUpdate runs, then every item is validated:
// an item's target is its own target or, with none, the first object along the responder chain
// that performs its action (the key window's first responder up to the key window, its
// delegate, then the same for the main window, then the application and its delegate); an
// item nobody performs is disabled; a target that validates decides; otherwise it is enabled.
//
// Main thread only.
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/AttributedString.h"
#include "platform/ui/Event.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Responder.h"

namespace ui {

class NSMenu;
class NSView;
struct MenuBacking;

enum class NSControlStateValue { off = 0, on = 1, mixed = -1 };

class NSMenuItem : public NSObject {
 public:
  static std::shared_ptr<NSMenuItem> make(const std::string& title, const Selector& action = {},
                                          const std::string& keyEquivalent = {});
  static std::shared_ptr<NSMenuItem> separatorItem();

  std::string title;
  // When it has text, the menu draws it in place of `title` (lookups by title and the
  // accessible name keep using `title`). See setAttributedTitle.
  NSAttributedString attributedTitle;
  // Sets the attributed title and the plain title to its text.
  void setAttributedTitle(const NSAttributedString& text) {
    attributedTitle = text;
    title = text.string();
  }
  Selector action;
  std::weak_ptr<NSObject> target;
  std::string keyEquivalent;
  NSEventModifierFlags keyEquivalentModifierMask = NSEventModifierFlag::command;
  NSControlStateValue state = NSControlStateValue::off;
  int tag = 0;
  std::any representedObject;
  std::shared_ptr<NSImage> image;
  std::string toolTip;
  bool isHidden = false;
  int indentationLevel = 0;

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isSeparatorItem() const { return separator_; }
  std::shared_ptr<NSMenu> submenu() const { return submenu_; }
  void setSubmenu(const std::shared_ptr<NSMenu>& submenu);
  std::shared_ptr<NSMenu> menu() const { return menu_.lock(); }

 private:
  friend class NSMenu;
  bool enabled_ = true;
  bool separator_ = false;
  std::shared_ptr<NSMenu> submenu_;
  std::weak_ptr<NSMenu> menu_;
};

class NSMenuDelegate {
 public:
  virtual ~NSMenuDelegate() = default;
  virtual void menuNeedsUpdate(NSMenu&) {}
  virtual void menuWillOpen(NSMenu&) {}
  virtual void menuDidClose(NSMenu&) {}
};

class NSMenu : public NSObject {
 public:
  static std::shared_ptr<NSMenu> make(const std::string& title = {});
  ~NSMenu() override;

  std::string title;
  bool autoenablesItems = true;
  std::weak_ptr<NSMenuDelegate> delegate;

  const std::vector<std::shared_ptr<NSMenuItem>>& items() const { return items_; }
  int numberOfItems() const { return int(items_.size()); }
  void addItem(const std::shared_ptr<NSMenuItem>& item);
  std::shared_ptr<NSMenuItem> addItemWithTitle(const std::string& title, const Selector& action,
                                               const std::string& keyEquivalent = {});
  void insertItem(const std::shared_ptr<NSMenuItem>& item, int index);
  void removeItem(const std::shared_ptr<NSMenuItem>& item);
  void removeItemAtIndex(int index);
  void removeAllItems();
  std::shared_ptr<NSMenuItem> itemWithTitle(const std::string& title) const;
  std::shared_ptr<NSMenuItem> itemWithTag(int tag) const;
  std::shared_ptr<NSMenuItem> itemAtIndex(int index) const;
  int indexOfItem(const NSMenuItem& item) const;
  std::shared_ptr<NSMenu> supermenu() const { return supermenu_.lock(); }

  // The delegate's update and the validation of the items, as before showing.
  void update();
  // Runs menuNeedsUpdate, validates and shows the menu at `location` of `view` (a context
  // menu); returns when it closes.
  void popUpMenuPositioningItem(const std::shared_ptr<NSMenuItem>& item, CGPoint location,
                                const std::shared_ptr<NSView>& view);
  static void popUpContextMenu(const std::shared_ptr<NSMenu>& menu, const NSEvent& event,
                               const std::shared_ptr<NSView>& view);
  // Sends the item's action as the user choosing it does; false when it is disabled or nobody
  // performs it.
  bool performActionForItemAtIndex(int index);
  // The item whose key equivalent matches a key-down event, after updating; performs it.
  bool performKeyEquivalent(const NSEvent& event);
  // The item at a "/"-separated title path, e.g. "Dosya/Kapat": a lookup for tests and drivers.
  std::shared_ptr<NSMenuItem> itemAtPath(const std::string& path) const;

  MenuBacking& backing() { return *backing_; }
  // Observers of changes to the items (the menu bars showing the main menu).
  void addChangeObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

 private:
  friend class NSMenuItem;
  NSMenu();
  void changed();
  void validateItem(NSMenuItem& item);

  std::vector<std::shared_ptr<NSMenuItem>> items_;
  std::weak_ptr<NSMenu> supermenu_;
  std::unique_ptr<MenuBacking> backing_;
  std::vector<std::function<void()>> observers_;
};

}  // namespace ui
