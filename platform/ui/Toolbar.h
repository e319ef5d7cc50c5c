#pragma once
// The window toolbar: items made by the delegate for the identifiers it lists (flexible space,
// space and separator are the system's), shown as a Qt tool bar of the window. A button shows
// its picture above its label, or one of the two as the display mode says (an item without a
// picture shows its label). Items are validated through the responder chain like menu items, via
// validateToolbarItem.
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Layer.h"
#include "platform/ui/Responder.h"

namespace ui {

class NSMenu;
class NSMenuItem;
class NSToolbar;
class NSView;
class NSWindow;
struct ToolbarBacking;

extern const char* const NSToolbarFlexibleSpaceItemIdentifier;
extern const char* const NSToolbarSpaceItemIdentifier;

// What the toolbar's items show: picture and label (the platform's default), one of them only.
enum class NSToolbarDisplayMode { iconAndLabel, iconOnly, labelOnly };

class NSToolbarItem : public NSObject {
 public:
  static std::shared_ptr<NSToolbarItem> make(const std::string& identifier);
  const std::string& itemIdentifier() const { return identifier_; }

  std::string label, paletteLabel, toolTip;
  std::shared_ptr<NSImage> image;
  Selector action;
  std::weak_ptr<NSObject> target;
  bool isBordered = false;
  int visibilityPriority = 0;
  std::shared_ptr<NSView> view;
  // Menu items (a menu toolbar item): the menu opens on a click.
  std::shared_ptr<NSMenu> itemMenu;
  bool showsIndicator = true;
  // Item groups.
  std::vector<std::shared_ptr<NSToolbarItem>> subitems;
  // The item as it shows in the overflow menu.
  std::shared_ptr<NSMenuItem> menuFormRepresentation;
  // Search items: the text typed so far and the action sent on each change.
  bool isSearchItem = false;
  std::string searchText;

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  std::weak_ptr<NSToolbar> toolbar;
  // Restyling changes (label, image) reach the shown item.
  void refresh();

 protected:
  explicit NSToolbarItem(std::string identifier) : identifier_(std::move(identifier)) {}

 private:
  std::string identifier_;
  bool enabled_ = true;
};

class NSSearchToolbarItem : public NSToolbarItem {
 public:
  static std::shared_ptr<NSSearchToolbarItem> make(const std::string& identifier);
  // The field's placeholder and, when above 0, its width in points.
  std::string placeholder;
  double preferredWidthForSearchField = 0;
  // Puts the keyboard focus into the shown field, its text selected.
  void beginSearchInteraction();
  // Shows the text in the field as a program sets it: the action is not sent.
  void setSearchText(const std::string& text);

 protected:
  using NSToolbarItem::NSToolbarItem;
};

class NSToolbarDelegate {
 public:
  virtual ~NSToolbarDelegate() = default;
  virtual std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar&) = 0;
  virtual std::vector<std::string> toolbarAllowedItemIdentifiers(NSToolbar& t) {
    return toolbarDefaultItemIdentifiers(t);
  }
  virtual std::shared_ptr<NSToolbarItem> itemForItemIdentifier(NSToolbar&, const std::string&,
                                                               bool willBeInserted) = 0;
  // The items that show a selection (tabs of a preferences window): a click selects one and
  // the selected one is drawn pressed. None by default.
  virtual std::vector<std::string> toolbarSelectableItemIdentifiers(NSToolbar&) { return {}; }
};

class NSToolbar : public NSObject {
 public:
  static std::shared_ptr<NSToolbar> make(const std::string& identifier);
  ~NSToolbar() override;
  const std::string& identifier() const { return identifier_; }

  void setDelegate(std::weak_ptr<NSToolbarDelegate> delegate);
  std::shared_ptr<NSToolbarDelegate> delegate() const { return delegate_.lock(); }
  bool isVisible() const { return visible_; }
  void setVisible(bool visible);
  bool allowsUserCustomization = false;
  bool autosavesConfiguration = false;
  // Read back by tests of the toolbars that set it.
  NSToolbarDisplayMode displayMode() const { return displayMode_; }
  void setDisplayMode(NSToolbarDisplayMode mode);

  // The items made from the delegate's default identifiers (spaces included).
  const std::vector<std::shared_ptr<NSToolbarItem>>& items() const { return items_; }
  std::shared_ptr<NSToolbarItem> itemWithIdentifier(const std::string& identifier) const;
  // Validates every item through the responder chain of the window.
  void validateVisibleItems();
  // Acts as a click on the item: its action along the chain, or its menu. A selectable item
  // becomes the selected one first.
  bool clickItem(const std::string& identifier);
  // The selected item among the delegate's selectable ones; empty when none is. Setting an
  // identifier that is not selectable selects nothing.
  const std::string& selectedItemIdentifier() const { return selected_; }
  void setSelectedItemIdentifier(const std::string& identifier);

  std::shared_ptr<NSWindow> window() const { return window_.lock(); }
  ToolbarBacking& backing() { return *backing_; }
  // Gives the keys to the first search field the bar shows, as Tab does when it reaches the
  // bar; false when it shows none.
  bool focusSearchField();
  // Whether one of the bar's fields has the keys.
  bool holdsFocus() const;

 private:
  friend class NSWindow;
  friend class NSToolbarItem;
  NSToolbar(std::string identifier);
  void attach(const std::shared_ptr<NSWindow>& window);
  void rebuild();
  bool isSelectable(const std::string& identifier) const;
  // Draws the selected item pressed and the other selectable ones not.
  void showSelection();
  std::string selected_;
  std::string identifier_;
  std::weak_ptr<NSToolbarDelegate> delegate_;
  std::weak_ptr<NSWindow> window_;
  bool visible_ = true;
  NSToolbarDisplayMode displayMode_ = NSToolbarDisplayMode::iconAndLabel;
  std::vector<std::shared_ptr<NSToolbarItem>> items_;
  std::unique_ptr<ToolbarBacking> backing_;
};

}  // namespace ui
