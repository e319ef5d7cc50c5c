/*
 * The item list and the selected index held here are the truth, and the combo box is only a
 * picture of them. Each change edits the list or the index and then calls sync, which rebuilds the
 * box from scratch. A user's pick travels the other way, from the box's activated signal through
 * chooseItemAtIndex, which selects and sends the action. Separators fill a row in both, so an
 * index means the same item on either side.
 */
#include "platform/ui/PopUpButton.h"

#include <QComboBox>
#include <algorithm>

#include "platform/ui/Backing.h"
#include "platform/ui/ControlBacking.h"

namespace ui {

NSPopUpButton::NSPopUpButton() : NSControl(controlBacking<QComboBox>()) { installAccessibleFactories(); }

std::shared_ptr<NSPopUpButton> NSPopUpButton::make(const std::vector<std::string>& titles) {
  auto p = std::shared_ptr<NSPopUpButton>(new NSPopUpButton());
  p->addItemsWithTitles(titles);
  // A weak pointer, so the connection does not keep the button alive.
  std::weak_ptr<NSPopUpButton> weak = p;
  // Qt emits activated for a user's choice only, so selecting from code sends no action.
  QObject::connect(controlWidget<QComboBox>(*p), qOverload<int>(&QComboBox::activated), [weak](int index) {
    if (auto self = weak.lock()) self->chooseItemAtIndex(index);
  });
  p->init(CGRect(0, 0, 160, 26));
  return p;
}

void NSPopUpButton::addItemWithTitle(const std::string& title) {
  // The platform keeps titles unique: adding one again moves it to the end, without its picture.
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& i) { return !i.separator && i.title == title; });
  if (it != items_.end()) items_.erase(it);
  items_.push_back(Item{title, nullptr, false});
  // With nothing valid selected, the first item that is not a separator becomes selected. A
  // separator at 0 followed by a new "A" gives index 1.
  if (selected_ < 0 || !selectable(selected_)) {
    selected_ = -1;
    for (int i = 0; i < int(items_.size()) && selected_ < 0; ++i)
      if (selectable(i)) selected_ = i;
  }
  sync();
}

void NSPopUpButton::addItemsWithTitles(const std::vector<std::string>& titles) {
  for (auto& t : titles) addItemWithTitle(t);
}

void NSPopUpButton::addSeparatorItem() {
  items_.push_back(Item{{}, nullptr, true});
  sync();
}

bool NSPopUpButton::isSeparatorItemAtIndex(int index) const {
  return index >= 0 && index < int(items_.size()) && items_[size_t(index)].separator;
}

bool NSPopUpButton::selectable(int index) const {
  return index >= 0 && index < int(items_.size()) && !items_[size_t(index)].separator;
}

void NSPopUpButton::removeAllItems() {
  items_.clear();
  selected_ = -1;
  sync();
}

int NSPopUpButton::numberOfItems() const { return int(items_.size()); }

std::vector<std::string> NSPopUpButton::itemTitles() const {
  std::vector<std::string> titles;
  for (auto& i : items_) titles.push_back(i.title);
  return titles;
}

std::string NSPopUpButton::titleOfSelectedItem() const {
  return selectable(selected_) ? items_[size_t(selected_)].title : std::string();
}

void NSPopUpButton::selectItemAtIndex(int index) {
  // An index out of range or on a separator clears the selection instead of keeping the old one;
  // selectItemWithTitle relies on this by passing -1 for an unknown title.
  selected_ = selectable(index) ? index : -1;
  sync();
}

void NSPopUpButton::selectItemWithTitle(const std::string& title) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& i) { return !i.separator && i.title == title; });
  selectItemAtIndex(it == items_.end() ? -1 : int(it - items_.begin()));
}

void NSPopUpButton::chooseItemAtIndex(int index) {
  // Picking the item that is already selected passes this test, so the action is sent again.
  if (!selectable(index) || !isEnabled()) return;
  selectItemAtIndex(index);
  sendAction();
}

void NSPopUpButton::setImageOfItemAtIndex(int index, std::shared_ptr<NSImage> image) {
  if (!selectable(index)) return;
  items_[size_t(index)].image = std::move(image);
  sync();
}

std::shared_ptr<NSImage> NSPopUpButton::imageOfItemAtIndex(int index) const {
  return selectable(index) ? items_[size_t(index)].image : nullptr;
}

void NSPopUpButton::sync() {
  auto* c = controlWidget<QComboBox>(*this);
  if (!c) return;
  // Clearing and refilling moves the box's current index; blocked signals keep listeners from
  // taking that for a change.
  QSignalBlocker block(c);
  c->clear();
  const QColor text = c->palette().color(QPalette::ButtonText);
  for (auto& i : items_) {
    if (i.separator)
      c->insertSeparator(c->count());
    else if (i.image)
      c->addItem(QIcon(toQPixmap(*i.image, text)), qs(i.title));
    else
      c->addItem(qs(i.title));
  }
  // Must come last: Qt makes the first item added to an empty box current, so even -1 has to be
  // set again to show no selection.
  c->setCurrentIndex(selected_);
}

}  // namespace ui
