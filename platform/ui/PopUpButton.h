#pragma once
// A pop-up button: a menu of titled items, one of them selected.
//
// Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Control.h"

namespace ui {

class NSPopUpButton : public NSControl {
 public:
  static std::shared_ptr<NSPopUpButton> make(const std::vector<std::string>& titles = {});
  void addItemWithTitle(const std::string& title);
  void addItemsWithTitles(const std::vector<std::string>& titles);
  void removeAllItems();
  int numberOfItems() const;
  int indexOfSelectedItem() const { return selected_; }
  std::string titleOfSelectedItem() const;
  void selectItemAtIndex(int index);
  void selectItemWithTitle(const std::string& title);
  // Separators are listed with an empty title (tests read the list back).
  std::vector<std::string> itemTitles() const;
  std::string stringValue() const override { return titleOfSelectedItem(); }
  // A user choice: selects and sends the action; a separator cannot be chosen.
  void chooseItemAtIndex(int index);
  // A line between groups of items: it takes an index like an item but is never selected.
  void addSeparatorItem();
  // Whether an index holds a separator (tests read it back).
  bool isSeparatorItemAtIndex(int index) const;
  // The picture drawn before an item's title (none by default); an index past the items or on
  // a separator does nothing. Templates are painted in the list's text colour. Tests read the
  // picture back.
  void setImageOfItemAtIndex(int index, std::shared_ptr<NSImage> image);
  std::shared_ptr<NSImage> imageOfItemAtIndex(int index) const;
  // Tab reaches an enabled list as it reaches every control of a dialog on this desktop, so a
  // form's fields follow each other in the key view loop.
  bool acceptsFirstResponder() const override { return isEnabled(); }

 private:
  struct Item {
    std::string title;
    std::shared_ptr<NSImage> image;
    bool separator = false;
  };
  NSPopUpButton();
  void sync();
  bool selectable(int index) const;
  std::vector<Item> items_;
  int selected_ = -1;
};

}  // namespace ui
