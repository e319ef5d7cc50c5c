#include "platform/ui/Menu.h"

#include <QAction>
#include <QCursor>

#include "platform/runloop/Loop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/View.h"

namespace ui {

std::shared_ptr<NSMenuItem> NSMenuItem::make(const std::string& title, const Selector& action,
                                             const std::string& keyEquivalent) {
  auto item = std::make_shared<NSMenuItem>();
  item->title = title;
  item->action = action;
  item->keyEquivalent = keyEquivalent;
  return item;
}

std::shared_ptr<NSMenuItem> NSMenuItem::separatorItem() {
  auto item = std::make_shared<NSMenuItem>();
  item->separator_ = true;
  item->enabled_ = false;
  return item;
}

void NSMenuItem::setSubmenu(const std::shared_ptr<NSMenu>& submenu) {
  submenu_ = submenu;
  if (submenu) submenu->supermenu_ = menu_;
  if (auto m = menu()) m->changed();
}

std::shared_ptr<NSMenu> NSMenu::make(const std::string& title) {
  auto menu = std::shared_ptr<NSMenu>(new NSMenu());
  menu->title = title;
  return menu;
}

NSMenu::NSMenu() : backing_(std::make_unique<MenuBacking>(this)) {}
NSMenu::~NSMenu() = default;

void NSMenu::changed() {
  auto observers = observers_;
  for (auto& o : observers) o();
  if (auto super = supermenu()) super->changed();
}

void NSMenu::addItem(const std::shared_ptr<NSMenuItem>& item) { insertItem(item, numberOfItems()); }

std::shared_ptr<NSMenuItem> NSMenu::addItemWithTitle(const std::string& title, const Selector& action,
                                                     const std::string& keyEquivalent) {
  auto item = NSMenuItem::make(title, action, keyEquivalent);
  addItem(item);
  return item;
}

void NSMenu::insertItem(const std::shared_ptr<NSMenuItem>& item, int index) {
  if (!item || item->menu()) return;  // an item belongs to one menu
  index = std::clamp(index, 0, numberOfItems());
  item->menu_ = std::static_pointer_cast<NSMenu>(shared_from_this());
  if (item->submenu_) item->submenu_->supermenu_ = item->menu_;
  items_.insert(items_.begin() + index, item);
  changed();
}

void NSMenu::removeItem(const std::shared_ptr<NSMenuItem>& item) {
  int i = item ? indexOfItem(*item) : -1;
  if (i >= 0) removeItemAtIndex(i);
}

void NSMenu::removeItemAtIndex(int index) {
  if (index < 0 || index >= numberOfItems()) return;
  items_[size_t(index)]->menu_.reset();
  items_.erase(items_.begin() + index);
  changed();
}

void NSMenu::removeAllItems() {
  for (auto& item : items_) item->menu_.reset();
  items_.clear();
  changed();
}

std::shared_ptr<NSMenuItem> NSMenu::itemWithTitle(const std::string& t) const {
  for (auto& item : items_)
    if (item->title == t) return item;
  return nullptr;
}

std::shared_ptr<NSMenuItem> NSMenu::itemWithTag(int tag) const {
  for (auto& item : items_)
    if (item->tag == tag) return item;
  return nullptr;
}

std::shared_ptr<NSMenuItem> NSMenu::itemAtIndex(int index) const {
  return index >= 0 && index < numberOfItems() ? items_[size_t(index)] : nullptr;
}

int NSMenu::indexOfItem(const NSMenuItem& item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == &item) return int(i);
  return -1;
}

void NSMenu::validateItem(NSMenuItem& item) {
  if (item.separator_) return;
  if (item.submenu_) {
    item.enabled_ = true;
    return;
  }
  if (!autoenablesItems) return;
  if (item.action.empty()) {
    item.enabled_ = false;
    return;
  }
  auto target = NSApplication::shared().targetForAction(item.action, item.target.lock());
  if (!target) {
    item.enabled_ = false;
    return;
  }
  item.enabled_ = target->validateMenuItem(item).value_or(true);
}

void NSMenu::update() {
  if (auto d = delegate.lock()) d->menuNeedsUpdate(*this);
  auto items = items_;  // validators may not change the list, but keep it stable anyway
  for (auto& item : items) validateItem(*item);
}

bool NSMenu::performActionForItemAtIndex(int index) {
  auto item = itemAtIndex(index);
  if (!item || item->separator_ || item->submenu_) return false;
  validateItem(*item);
  if (!item->enabled_) return false;
  return NSApplication::shared().sendAction(item->action, item->target.lock(), item.get());
}

bool NSMenu::performKeyEquivalent(const NSEvent& event) {
  update();
  constexpr NSEventModifierFlags relevant = NSEventModifierFlag::command | NSEventModifierFlag::shift |
                                            NSEventModifierFlag::option | NSEventModifierFlag::control;
  for (size_t i = 0; i < items_.size(); ++i) {
    auto item = items_[i];
    if (item->submenu_) {
      if (item->submenu_->performKeyEquivalent(event)) return true;
      continue;
    }
    if (item->keyEquivalent.empty() || item->isHidden) continue;
    std::string key = item->keyEquivalent;
    NSEventModifierFlags mask = item->keyEquivalentModifierMask;
    // An upper-case equivalent means Shift with the letter.
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
      key[0] = char(key[0] - 'A' + 'a');
      mask |= NSEventModifierFlag::shift;
    }
    if (key != event.charactersIgnoringModifiers) continue;
    if ((event.modifierFlags & relevant) != (mask & relevant)) continue;
    if (!item->enabled_) return false;
    return performActionForItemAtIndex(int(i));
  }
  return false;
}

std::shared_ptr<NSMenuItem> NSMenu::itemAtPath(const std::string& path) const {
  const NSMenu* menu = this;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    auto item = menu->itemWithTitle(part);
    if (!item || slash == std::string::npos) return item;
    if (!item->submenu_) return nullptr;
    menu = item->submenu_.get();
    start = slash + 1;
  }
}

void NSMenu::popUpMenuPositioningItem(const std::shared_ptr<NSMenuItem>&, CGPoint location,
                                      const std::shared_ptr<NSView>& view) {
  QMenu* q = backing_->ensure();
  QPoint at = QCursor::pos();
  if (view && view->backing().widget) {
    CGPoint inView = location;
    double y = view->isFlipped() ? inView.y : view->frame().height() - inView.y;
    at = view->backing().widget->mapToGlobal(QPoint(int(inView.x), int(y)));
  }
  // A virtual loop cannot wait for a person: the menu is shown and left open.
  if (runloop::Loop::current()->isVirtual())
    q->popup(at);
  else
    q->exec(at);
}

void NSMenu::popUpContextMenu(const std::shared_ptr<NSMenu>& menu, const NSEvent& event,
                              const std::shared_ptr<NSView>& view) {
  if (!menu) return;
  CGPoint p = view ? view->convertPointFromView(event.locationInWindow, nullptr) : CGPoint{};
  menu->popUpMenuPositioningItem(nullptr, p, view);
}

// --- Qt side ---------------------------------------------------------------------------------

MenuBacking::~MenuBacking() { delete qmenu.data(); }

QMenu* MenuBacking::ensure() {
  if (qmenu) return qmenu;
  ensureQtApplication();
  qmenu = new QMenu();
  qmenu->setTitle(qs(menu->title));
  std::weak_ptr<NSMenu> weak = std::static_pointer_cast<NSMenu>(menu->shared_from_this());
  QObject::connect(qmenu, &QMenu::aboutToShow, [weak] {
    auto m = weak.lock();
    if (!m) return;
    m->update();  // the delegate's menuNeedsUpdate, then validation
    if (auto d = m->delegate.lock()) d->menuWillOpen(*m);
    m->backing().rebuild();
  });
  QObject::connect(qmenu, &QMenu::aboutToHide, [weak] {
    if (auto m = weak.lock())
      if (auto d = m->delegate.lock()) d->menuDidClose(*m);
  });
  rebuild();
  return qmenu;
}

void MenuBacking::rebuild() {
  if (!qmenu) return;
  qmenu->clear();
  std::weak_ptr<NSMenu> weak = std::static_pointer_cast<NSMenu>(menu->shared_from_this());
  const auto& items = menu->items();
  for (size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    if (item->isHidden) continue;
    if (item->isSeparatorItem()) {
      qmenu->addSeparator();
      continue;
    }
    if (auto sub = item->submenu()) {
      QMenu* q = sub->backing().ensure();
      q->setTitle(qs(item->title));
      qmenu->addMenu(q);
      continue;
    }
    QString text = qs(std::string(size_t(item->indentationLevel) * 2, ' ') + item->title);
    if (!item->keyEquivalent.empty()) text += QString::fromUtf8("\t\u2318") + qs(item->keyEquivalent).toUpper();
    QAction* a = qmenu->addAction(text);
    a->setEnabled(item->isEnabled());
    a->setToolTip(qs(item->toolTip));
    if (item->state != NSControlStateValue::off) {
      a->setCheckable(true);
      a->setChecked(true);
    }
    if (item->image) a->setIcon(QIcon(toQPixmap(*item->image, qmenu->palette().color(QPalette::Text))));
    int index = int(i);
    QObject::connect(a, &QAction::triggered, [weak, index] {
      if (auto m = weak.lock()) m->performActionForItemAtIndex(index);
    });
  }
}

}  // namespace ui
