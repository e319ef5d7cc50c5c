/*
 * Turns the items a delegate supplies into the widgets of a Qt tool bar and carries clicks, typing
 * and focus between the two. setDelegate makes the items, attach creates the bar in its window,
 * and both end in rebuild, which does nothing while there is no bar, so they may come in either
 * order. The items keep the lasting state (enabled flag, search text), while the widgets are
 * thrown away and made again at each rebuild. A widget is found again by its object name, which is
 * the item's identifier.
 */
#include "platform/ui/Toolbar.h"

#include <QLayout>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace ui {

// Identifiers are compared by content, so a delegate may list its own equal string. rebuild draws
// this one as a widget that takes up the spare width and the next one as a fixed gap of 8.
const char* const NSToolbarFlexibleSpaceItemIdentifier = "NSToolbarFlexibleSpaceItem";
const char* const NSToolbarSpaceItemIdentifier = "NSToolbarSpaceItem";

std::shared_ptr<NSToolbarItem> NSToolbarItem::make(const std::string& identifier) {
  return std::shared_ptr<NSToolbarItem>(new NSToolbarItem(identifier));
}

std::shared_ptr<NSSearchToolbarItem> NSSearchToolbarItem::make(const std::string& identifier) {
  auto item = std::shared_ptr<NSSearchToolbarItem>(new NSSearchToolbarItem(identifier));
  // rebuild and focusSearchField go by this flag, not by the class; the class only adds the
  // placeholder and the width.
  item->isSearchItem = true;
  return item;
}

namespace {
// The field that shows a search item, when its toolbar is shown.
QLineEdit* searchField(const NSToolbarItem& item) {
  auto toolbar = item.toolbar.lock();
  QToolBar* bar = toolbar ? toolbar->backing().bar.data() : nullptr;
  return bar ? bar->findChild<QLineEdit*>(QString::fromStdString(item.itemIdentifier())) : nullptr;
}

// Lays the bar out now: a field added since the last layout is shown only by it, and a field
// not yet shown takes no focus.
void layOutNow(QLineEdit* field) {
  if (auto* bar = qobject_cast<QToolBar*>(field->parentWidget()); bar && bar->layout()) bar->layout()->activate();
}

// A search field Tab leaves for the window's key views, not for the bar's next button.
class ToolbarSearchField : public QLineEdit {
 public:
  ToolbarSearchField(QWidget* parent, std::weak_ptr<NSToolbar> toolbar) : QLineEdit(parent), toolbar_(std::move(toolbar)) {}

 protected:
  // Qt calls this for Tab (next is true) and Shift+Tab (false). Returning true tells Qt the move
  // is dealt with; without a window the normal Qt order applies.
  bool focusNextPrevChild(bool next) override {
    auto t = toolbar_.lock();
    auto w = t ? t->window() : nullptr;
    if (!w) return QLineEdit::focusNextPrevChild(next);
    w->selectKeyViewFromToolbar(next);
    return true;
  }

 private:
  std::weak_ptr<NSToolbar> toolbar_;
};
}  // namespace

bool NSToolbar::holdsFocus() const {
  QToolBar* bar = backing_->bar;
  // The window's own focus widget is asked, not the application's, so the answer holds while
  // another window is active.
  QWidget* focus = bar && bar->window() ? bar->window()->focusWidget() : nullptr;
  return focus && bar->isAncestorOf(focus);
}

bool NSToolbar::focusSearchField() {
  if (!visible_ || !backing_->bar || !backing_->bar->isVisible()) return false;
  for (auto& item : items_) {
    if (!item->isSearchItem) continue;
    QLineEdit* field = searchField(*item);
    if (!field || !field->isEnabled()) continue;
    layOutNow(field);
    field->setFocus(Qt::TabFocusReason);
    field->selectAll();
    return true;
  }
  return false;
}

void NSSearchToolbarItem::beginSearchInteraction() {
  QLineEdit* field = searchField(*this);
  if (!field) return;
  layOutNow(field);
  field->setFocus(Qt::ShortcutFocusReason);
  field->selectAll();
}

void NSSearchToolbarItem::setSearchText(const std::string& text) {
  // Stored even when no field is shown, since rebuild fills a new field from it. The blocked
  // signal would otherwise run the textChanged handler, which sends the action.
  searchText = text;
  if (QLineEdit* field = searchField(*this)) {
    QSignalBlocker quiet(field);
    field->setText(QString::fromStdString(text));
  }
}

void NSToolbarItem::setEnabled(bool enabled) {
  enabled_ = enabled;
  refresh();
}

void NSToolbarItem::refresh() {
  // An item not yet given to a toolbar has nothing to redraw; its current values are read when the
  // bar is next built.
  if (auto t = toolbar.lock()) t->rebuild();
}

std::shared_ptr<NSToolbar> NSToolbar::make(const std::string& identifier) {
  return std::shared_ptr<NSToolbar>(new NSToolbar(identifier));
}

NSToolbar::NSToolbar(std::string identifier)
    : identifier_(std::move(identifier)), backing_(std::make_unique<ToolbarBacking>()) {}
// Defined here because the header only forward declares ToolbarBacking, and the unique_ptr needs
// the complete type to delete it.
NSToolbar::~NSToolbar() = default;

ToolbarBacking::~ToolbarBacking() { deleteWhenIdle(bar.data()); }

void NSToolbar::setDelegate(std::weak_ptr<NSToolbarDelegate> delegate) {
  delegate_ = std::move(delegate);
  items_.clear();
  auto d = delegate_.lock();
  if (!d) return;
  // Needs the toolbar to be owned by a shared_ptr, which make ensures. The items keep only a weak
  // pointer back, so toolbar and items do not keep each other alive.
  auto self = std::static_pointer_cast<NSToolbar>(shared_from_this());
  for (auto& id : d->toolbarDefaultItemIdentifiers(*this)) {
    std::shared_ptr<NSToolbarItem> item;
    // The two spaces are made here; the delegate is not asked for them.
    if (id == NSToolbarFlexibleSpaceItemIdentifier || id == NSToolbarSpaceItemIdentifier)
      item = NSToolbarItem::make(id);
    else
      item = d->itemForItemIdentifier(*this, id, true);
    if (!item) continue;  // an identifier the delegate does not know
    item->toolbar = self;
    for (auto& sub : item->subitems) sub->toolbar = self;
    items_.push_back(item);
  }
  rebuild();
}

void NSToolbar::setDisplayMode(NSToolbarDisplayMode mode) {
  displayMode_ = mode;
  rebuild();
}

void NSToolbar::setVisible(bool visible) {
  visible_ = visible;
  auto w = window();
  // The content rectangle must be taken before the bar changes, as the frame is worked out from it
  // again afterwards.
  const std::optional<CGRect> content = w ? std::optional(w->contentRectForFrameRect(w->frame())) : std::nullopt;
  if (backing_->bar) backing_->bar->setVisible(visible);
  // The window grows or shrinks by the bar, its top edge and its content staying: the content
  // fills the window with no band where the bar was.
  if (w && content) {
    const CGRect was = w->frame(), now = w->frameRectForContentRect(*content);
    // Keeping maxY fixed holds the top edge: a frame from y 300 to 800 whose new height is 460
    // gets y 340 and still ends at 800.
    w->setFrame(CGRect(was.minX(), was.maxY() - now.height(), now.width(), now.height()));
  }
}

std::shared_ptr<NSToolbarItem> NSToolbar::itemWithIdentifier(const std::string& identifier) const {
  // The first match wins, an item before its own subitems. Only one level of subitems is searched.
  for (auto& item : items_) {
    if (item->itemIdentifier() == identifier) return item;
    for (auto& sub : item->subitems)
      if (sub->itemIdentifier() == identifier) return sub;
  }
  return nullptr;
}

void NSToolbar::validateVisibleItems() {
  auto validate = [](NSToolbarItem& item) {
    // Items without an action, and those showing their own view, keep the enabled state they were
    // given.
    if (item.action.empty() || item.view) return;
    auto target = NSApplication::shared().targetForAction(item.action, item.target.lock());
    // No target means disabled; a target that gives no answer leaves the item enabled.
    bool enabled = target && target->validateToolbarItem(item).value_or(true);
    // Set only on a change, because setEnabled rebuilds the whole bar.
    if (enabled != item.isEnabled()) item.setEnabled(enabled);
  };
  for (auto& item : items_) {
    validate(*item);
    for (auto& sub : item->subitems) validate(*sub);
  }
}

bool NSToolbar::isSelectable(const std::string& identifier) const {
  auto d = delegate();
  if (!d) return false;
  // The delegate is asked anew at each call, so its list may change over time.
  auto ids = d->toolbarSelectableItemIdentifiers(const_cast<NSToolbar&>(*this));
  return std::find(ids.begin(), ids.end(), identifier) != ids.end();
}

void NSToolbar::setSelectedItemIdentifier(const std::string& identifier) {
  selected_ = isSelectable(identifier) ? identifier : std::string();
  showSelection();
}

void NSToolbar::showSelection() {
  QToolBar* bar = backing_->bar;
  if (!bar) return;
  for (auto* button : bar->findChildren<QToolButton*>()) {
    if (!button->isCheckable()) continue;
    QSignalBlocker block(button);
    // Qt flips a checkable button on each click before clicked goes out. A click on the already
    // selected button thus unchecks it, and this line checks it again.
    button->setChecked(ss(button->objectName()) == selected_);
  }
}

bool NSToolbar::clickItem(const std::string& identifier) {
  auto item = itemWithIdentifier(identifier);
  if (!item || !item->isEnabled()) return false;
  // Selection comes before the action, so the action's receiver already reads the new identifier.
  // An item with neither menu nor action is still selected, though the result is false.
  if (isSelectable(identifier)) setSelectedItemIdentifier(identifier);
  if (item->itemMenu) {
    // Only brings the menu up to date. On screen the button opens the menu itself and does not
    // come through here.
    item->itemMenu->update();
    return true;
  }
  if (item->action.empty()) return false;
  return NSApplication::shared().sendAction(item->action, item->target.lock(), item.get());
}

void NSToolbar::attach(const std::shared_ptr<NSWindow>& window) {
  window_ = window;
  // The bar is made once; a later attach moves the same bar to the new window.
  if (!backing_->bar) {
    backing_->bar = new QToolBar();
    backing_->bar->setMovable(false);
    backing_->bar->setFloatable(false);
    // Its overflow button opens a menu of the items that do not fit, as Qt does it.
    backing_->bar->setProperty("keltoControl", true);
  }
  window->backing().widget->addToolBar(Qt::TopToolBarArea, backing_->bar);
  backing_->bar->setVisible(visible_);
  rebuild();
}

void NSToolbar::rebuild() {
  QToolBar* bar = backing_->bar;
  if (!bar) return;
  // Clearing deletes the tool bar's widgets: take the item views out first (they belong to
  // their items), each shown inside a holder the tool bar may delete.
  for (auto& item : items_)
    for (auto& i : item->subitems.empty() ? std::vector{item} : item->subitems)
      if (i->view && i->view->backing().widget) i->view->backing().widget->setParent(nullptr);
  // A search field being typed in is made anew below: it keeps the focus and the caret.
  QString focusedField;
  int caret = 0;
  // Only a text field inside the bar is remembered. Its text needs no saving, as the textChanged
  // handler keeps the item's searchText in step.
  if (auto* typing = qobject_cast<QLineEdit*>(bar->window() ? bar->window()->focusWidget() : nullptr);
      typing && bar->isAncestorOf(typing)) {
    focusedField = typing->objectName();
    caret = typing->cursorPosition();
  }
  bar->clear();
  std::weak_ptr<NSToolbar> weak = std::static_pointer_cast<NSToolbar>(shared_from_this());
  // Calls itself for subitems, hence the std::function. Capturing by reference is fine as it runs
  // only during this call; the signal handlers outlive it and capture copies and weak pointers.
  std::function<void(const std::shared_ptr<NSToolbarItem>&)> add = [&](const std::shared_ptr<NSToolbarItem>& item) {
    const std::string& id = item->itemIdentifier();
    if (id == NSToolbarFlexibleSpaceItemIdentifier || id == NSToolbarSpaceItemIdentifier) {
      auto* spacer = new QWidget(bar);
      if (id == NSToolbarFlexibleSpaceItemIdentifier)
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      else
        spacer->setFixedWidth(8);
      bar->addWidget(spacer);
      return;
    }
    // A group draws nothing of its own, only its subitems in order.
    if (!item->subitems.empty()) {
      for (auto& sub : item->subitems) add(sub);
      return;
    }
    if (item->view && item->view->backing().widget) {
      auto* holder = new QWidget(bar);
      CGRect f = item->view->frame();
      // Fractions are cut off: a view 120.7 wide gets a holder of 120.
      holder->setFixedSize(int(f.width()), int(f.height()));
      item->view->backing().widget->setParent(holder);
      item->view->backing().widget->setGeometry(0, 0, int(f.width()), int(f.height()));
      // Qt hides a widget when its parent changes, so it must be shown again.
      item->view->backing().widget->show();
      bar->addWidget(holder);
      return;
    }
    if (item->isSearchItem) {
      auto* field = new ToolbarSearchField(bar, weak);
      field->setObjectName(qs(id));
      const auto* search = dynamic_cast<const NSSearchToolbarItem*>(item.get());
      field->setPlaceholderText(qs(search && !search->placeholder.empty() ? search->placeholder : item->label));
      if (search && search->preferredWidthForSearchField > 0)
        field->setFixedWidth(int(std::lround(search->preferredWidthForSearchField)));
      field->setToolTip(qs(item->toolTip));
      // Set before the signal is connected, so that restoring the text does not send the action.
      field->setText(qs(item->searchText));
      field->setProperty("keltoControl", true);
      std::weak_ptr<NSToolbarItem> wi = item;
      QObject::connect(field, &QLineEdit::textChanged, [wi](const QString& text) {
        auto i = wi.lock();
        if (!i) return;
        // The item is updated first, so the action's receiver reads the new text from it.
        i->searchText = ss(text);
        if (!i->action.empty()) NSApplication::shared().sendAction(i->action, i->target.lock(), i.get());
      });
      bar->addWidget(field);
      return;
    }
    auto* button = new QToolButton(bar);
    button->setText(qs(item->label));
    button->setToolTip(qs(item->toolTip));
    button->setEnabled(item->isEnabled());
    button->setProperty("keltoControl", true);
    button->setObjectName(qs(id));
    const bool picture = item->image && displayMode_ != NSToolbarDisplayMode::labelOnly;
    if (picture) {
      button->setIcon(QIcon(toQPixmap(*item->image, button->palette().color(QPalette::ButtonText))));
      const CGSize size = item->image->size();
      button->setIconSize(QSize(int(std::lround(size.width)), int(std::lround(size.height))));
    }
    button->setToolButtonStyle(!picture ? Qt::ToolButtonTextOnly
                               : displayMode_ == NSToolbarDisplayMode::iconOnly ? Qt::ToolButtonIconOnly
                                                                                 : Qt::ToolButtonTextUnderIcon);
    button->setAccessibleName(qs(item->label));
    if (isSelectable(id)) {
      button->setCheckable(true);
      button->setChecked(id == selected_);
    }
    if (item->itemMenu) {
      button->setMenu(item->itemMenu->backing().ensure());
      button->setPopupMode(QToolButton::InstantPopup);
    } else {
      // id is a reference into the item, but the capture copies the string, so the handler does
      // not depend on the item's lifetime.
      QObject::connect(button, &QToolButton::clicked, [weak, id] {
        if (auto t = weak.lock()) t->clickItem(id);
      });
    }
    bar->addWidget(button);
  };
  for (auto& item : items_) add(item);
  if (!focusedField.isEmpty())
    if (auto* field = bar->findChild<QLineEdit*>(focusedField)) {
      layOutNow(field);
      field->setFocus(Qt::OtherFocusReason);
      // setText left the caret at the end: in a text of four characters with the caret at 2, it
      // stands at 4 until this puts it back.
      field->setCursorPosition(caret);
    }
}

}  // namespace ui
