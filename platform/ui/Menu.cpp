/*
 * Keeps menus and their items as a tree and builds a QMenu from it on demand. Changes to a menu's
 * item list run its observers and then those of the menus above it. The QMenu is filled when
 * ensure creates it and again each time it is about to show, after the delegate and validation
 * have run. A click on a row and a matching key equivalent both end in
 * performActionForItemAtIndex, which validates the item again before sending its action.
 * Attributed titles take a side path: rebuild files their runs under the row's QAction,
 * AttributedMenu puts that action in the style option, and AttributedMenuStyle looks the runs up
 * to size and draw the row.
 */
#include "platform/ui/Menu.h"

#include "platform/ui/KeyEquivalent.h"

#include <QAction>
#include <QCursor>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <optional>

#include "platform/runloop/Loop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/KeyEquivalent.h"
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

// A separator starts disabled and stays so: validateItem returns early for it, and
// performActionForItemAtIndex refuses it.
std::shared_ptr<NSMenuItem> NSMenuItem::separatorItem() {
  auto item = std::make_shared<NSMenuItem>();
  item->separator_ = true;
  item->enabled_ = false;
  return item;
}

void NSMenuItem::setSubmenu(const std::shared_ptr<NSMenu>& submenu) {
  submenu_ = submenu;
  // If the item is in no menu yet, this link is empty; insertItem fills it in when the item joins
  // one.
  if (submenu) submenu->supermenu_ = menu_;
  if (auto m = menu()) m->changed();
}

std::shared_ptr<NSMenu> NSMenu::make(const std::string& title) {
  auto menu = std::shared_ptr<NSMenu>(new NSMenu());
  menu->title = title;
  return menu;
}

// The backing keeps a plain pointer to this menu and is owned by it. It must not call
// shared_from_this during construction, as no shared_ptr owns the menu until make has wrapped it.
NSMenu::NSMenu() : backing_(std::make_unique<MenuBacking>(this)) {}
NSMenu::~NSMenu() = default;

// Runs the observers of this menu first, then climbs, so an observer on the top menu hears of a
// change in a nested submenu.
void NSMenu::changed() {
  // Iterating over a copy lets an observer add or remove observers without invalidating the loop.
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

// Links the item to this menu and places it. A null item, or one that already has a menu, is
// ignored without a call to changed; to move an item, remove it from its old menu first.
void NSMenu::insertItem(const std::shared_ptr<NSMenuItem>& item, int index) {
  if (!item || item->menu()) return;  // an item belongs to one menu
  // Out-of-range positions go to the nearest end: in a menu of 3 items, index 9 becomes 3 (append)
  // and -1 becomes 0.
  index = std::clamp(index, 0, numberOfItems());
  item->menu_ = std::static_pointer_cast<NSMenu>(shared_from_this());
  // Completes the upward link of a submenu that was set before its item had a menu; without it,
  // changes in the submenu would not reach this menu's observers.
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
  // Clearing the link lets the item be inserted again, here or elsewhere. It comes before the
  // erase, which may drop the last reference to the item.
  items_[size_t(index)]->menu_.reset();
  items_.erase(items_.begin() + index);
  changed();
}

// Unlinks all the items but reports a single change, where removing them one by one would report
// one each.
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

// Decides enabled_ by the first rule that fits. Separators are left alone, items with a submenu
// are enabled, and with autoenablesItems off the value set by hand stands. Otherwise the item
// needs an action and a target that answers it, and that target has the last word.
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
  // A target that gives no answer (an empty optional) leaves the item enabled.
  item.enabled_ = target->validateMenuItem(item).value_or(true);
}

void NSMenu::update() {
  // The delegate goes first because it may add or replace items, which then get validated in the
  // loop below.
  if (auto d = delegate.lock()) d->menuNeedsUpdate(*this);
  auto items = items_;  // validators may not change the list, but keep it stable anyway
  for (auto& item : items) validateItem(*item);
}

// Returns false for an index out of range, a separator, a submenu's item or a disabled item;
// otherwise the result of sendAction. The local shared_ptr keeps the item alive even if its action
// removes it from the menu.
bool NSMenu::performActionForItemAtIndex(int index) {
  auto item = itemAtIndex(index);
  if (!item || item->separator_ || item->submenu_) return false;
  // Validates again because the state may have changed since the menu was last updated or drawn.
  validateItem(*item);
  if (!item->enabled_) return false;
  return NSApplication::shared().sendAction(item->action, item->target.lock(), item.get());
}

// Searches depth first in item order, updating each menu as it is entered, so the delegate can
// supply items even for a menu that has never been opened.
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
      // For example "S" with a command mask becomes "s" with command and shift, and so matches an
      // event whose characters are "s" with both keys held.
      key[0] = char(key[0] - 'A' + 'a');
      mask |= NSEventModifierFlag::shift;
    }
    if (key != event.charactersIgnoringModifiers) continue;
    // Flags outside the four relevant ones are masked off on both sides, so they cannot spoil a
    // match; the four themselves must agree exactly.
    if ((event.modifierFlags & relevant) != (mask & relevant)) continue;
    // A disabled match ends the search of this menu; a parent menu that called in here goes on
    // with its next item.
    if (!item->enabled_) return false;
    return performActionForItemAtIndex(int(i));
  }
  return false;
}

// Walks one title per step. For "File/Open" the slash is at 4, so "File" is looked up here, start
// becomes 5, and "Open" is looked up in that item's submenu. The result is null when a title is
// not found or an item on the way has no submenu. A title that itself contains a slash cannot be
// reached.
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

// The item argument is not used. The location is in the view's coordinates; without a view that
// has a widget it is ignored and the menu opens at the mouse pointer.
void NSMenu::popUpMenuPositioningItem(const std::shared_ptr<NSMenuItem>&, CGPoint location,
                                      const std::shared_ptr<NSView>& view) {
  QMenu* q = backing_->ensure();
  QPoint at = QCursor::pos();
  if (view && view->backing().widget) {
    CGPoint inView = location;
    // Qt counts y downwards from the top, so an unflipped view needs turning over: y 30 in a view
    // 100 high becomes 70.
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
  // The event's location is in window coordinates, which the null view stands for;
  // popUpMenuPositioningItem expects the view's own.
  CGPoint p = view ? view->convertPointFromView(event.locationInWindow, nullptr) : CGPoint{};
  menu->popUpMenuPositioningItem(nullptr, p, view);
}

// --- Qt side ---------------------------------------------------------------------------------

namespace {

// A stretch of text in one font. No colour means the palette's text colour for the row.
struct QtRun {
  QString text;
  QFont font;
  std::optional<QColor> colour;
};

// The menu's own style: items with an attributed title are drawn by the base style without their
// text, which is then set run by run where the base style puts an item's text. The menu passes
// each item's action along with its style option (see AttributedMenu).
class AttributedMenuStyle : public QProxyStyle {
 public:
  // Keyed by the address of the row's QAction. Entries must go when the actions do, or a new
  // action at a reused address would pick up old runs; rebuild clears both together.
  QHash<const QObject*, std::vector<QtRun>> runs;

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    auto found = item && element == CE_MenuItem ? runs.constFind(item->styleObject) : runs.constEnd();
    if (found == runs.constEnd()) return QProxyStyle::drawControl(element, option, painter, widget);
    QStyleOptionMenuItem bare(*item);
    const qsizetype tab = item->text.indexOf(u'\t');
    // "Open\tCtrl+O" has its tab at 4, leaving "\tCtrl+O"; without a tab nothing is left for the
    // base style to write.
    bare.text = tab < 0 ? QString() : item->text.mid(tab);  // the key equivalent stays the style's
    QProxyStyle::drawControl(element, &bare, painter, widget);

    const QPalette::ColorGroup group = item->state & State_Enabled ? QPalette::Active : QPalette::Disabled;
    const bool selected = item->state & State_Selected && item->state & State_Enabled;
    const QColor plain = item->palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    double ascent = 0, descent = 0;
    for (const auto& r : *found) {
      QFontMetricsF m(r.font);
      ascent = std::max(ascent, m.ascent());
      descent = std::max(descent, m.descent());
    }
    const QRect rect = item->rect;
    // Centres the tallest ascent plus the deepest descent in the row, so runs of different sizes
    // share one baseline. With height 24, ascent 12 and descent 4, it lies 4 + 12 = 16 below the
    // top.
    const double baseline = rect.top() + (rect.height() - ascent - descent) / 2 + ascent;
    double x = textStart(*item, widget);
    painter->save();
    for (const auto& r : *found) {
      painter->setFont(r.font);
      // A highlighted row keeps its text readable on the highlight.
      painter->setPen(r.colour && !selected && group == QPalette::Active ? *r.colour : plain);
      painter->drawText(QPointF(x, baseline), r.text);
      x += QFontMetricsF(r.font).horizontalAdvance(r.text);
    }
    painter->restore();
  }

  // Makes room for the runs, starting from the base style's size for the plain title, which is
  // what the menu measured.
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    QSize base = QProxyStyle::sizeFromContents(type, option, size, widget);
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    auto found = item && type == CT_MenuItem ? runs.constFind(item->styleObject) : runs.constEnd();
    if (found == runs.constEnd()) return base;
    const qsizetype tab = item->text.indexOf(u'\t');
    double plain = QFontMetricsF(item->font).horizontalAdvance(tab < 0 ? item->text : item->text.left(tab));
    double width = 0, height = 0;
    for (const auto& r : *found) {
      QFontMetricsF m(r.font);
      width += m.horizontalAdvance(r.text);
      height = std::max(height, m.height());
    }
    // Adds the difference between the runs and the plain title, rounded up, and never shrinks:
    // runs 130.4 wide against a title of 100 add 31.
    base.rwidth() += int(std::ceil(std::max(0.0, width - plain)));
    base.rheight() = std::max(base.height(), int(std::ceil(height)) + 4);
    return base;
  }

 private:
  // Where the base style starts an item's text: found by letting it draw one letter of the
  // item's font on a clear picture, since each style keeps its own margins and columns. The
  // letter's row is as high as a plain item's (some styles widen their check column in taller
  // rows), so the runs line up with the plain items of the menu.
  double textStart(const QStyleOptionMenuItem& item, const QWidget* widget) const {
    QStyleOptionMenuItem probe(item);
    probe.text = QStringLiteral("M");
    probe.icon = QIcon();
    probe.checkType = QStyleOptionMenuItem::NotCheckable;
    probe.checked = false;
    // Drawn enabled and unhighlighted, so that the letter takes an ordinary text colour and no
    // highlight is asked for.
    probe.state = (item.state | State_Enabled) & ~State_Selected;
    // The qualified call skips this class's override, which would find the item's runs and return
    // their height instead of a plain row's.
    const int plainHeight =
        QProxyStyle::sizeFromContents(CT_MenuItem, &probe, QSize(0, QFontMetrics(item.font).height()), widget).height();
    probe.rect = QRect(0, 0, item.rect.width(), std::min(item.rect.height(), std::max(plainHeight, 1)));
    QPalette palette;
    // Palette colours are made transparent, then the text roles black, so that what shows up in
    // the picture is the letter rather than the row's background.
    for (int role = 0; role < QPalette::NColorRoles; ++role)
      palette.setColor(QPalette::ColorRole(role), Qt::transparent);
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
      palette.setColor(role, Qt::black);
    probe.palette = palette;
    QImage picture(probe.rect.size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
      QPainter p(&picture);
      // The call must be the base class's: the probe still carries the item's styleObject, so this
      // class's drawControl would find the runs and come back here without end.
      QProxyStyle::drawControl(CE_MenuItem, &probe, &p, widget);
    }
    // Scans column by column from the left, so the first hit is the letter's left edge; alpha of
    // 100 or less is passed over as too faint. The ink starts a left bearing after the text
    // origin, so that is taken off: ink at column 30 with a bearing of 1.5 gives 28.5.
    for (int x = 0; x < picture.width(); ++x)
      for (int y = 0; y < picture.height(); ++y)
        if (qAlpha(picture.pixel(x, y)) > 100)
          return item.rect.x() + x - std::max(0.0, QFontMetricsF(item.font).leftBearing(u'M'));
    // An estimate for when no pixel was strong enough: an icon column of at least 20, plus 6.
    return item.rect.x() + std::max(item.maxIconWidth, 20) + 6;
  }
};

// Names each item's action in its style option, so the style knows which item it draws or sizes.
class AttributedMenu : public QMenu {
 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
    QMenu::initStyleOption(option, action);
    // The const_cast is needed because styleObject is a non-const QObject pointer;
    // AttributedMenuStyle uses it just as a lookup key.
    option->styleObject = const_cast<QAction*>(action);
  }
};

std::vector<QtRun> qtRuns(const NSAttributedString& text) {
  std::vector<QtRun> runs;
  for (const auto& r : text.runs())
    runs.push_back({qs(r.text), toQFont(r.font), r.foregroundColor ? std::optional(toQColor(*r.foregroundColor)) : std::nullopt});
  return runs;
}
}  // namespace

MenuBacking::~MenuBacking() { deleteWhenIdle(qmenu.data()); }

// Creates the QMenu on first use and returns the same one afterwards, without refilling it. The
// menu must already be owned by a shared_ptr, since shared_from_this is called here.
QMenu* MenuBacking::ensure() {
  if (qmenu) return qmenu;
  ensureQtApplication();
  qmenu = new AttributedMenu();
  // An item's tool tip says why it is disabled, as on the real platform; items without one show none.
  qmenu->setToolTipsVisible(true);
  auto* style = new AttributedMenuStyle();
  // QWidget::setStyle does not take ownership, so the parent is what deletes the style along with
  // the menu.
  style->setParent(qmenu);
  qmenu->setStyle(style);
  qmenu->setTitle(qs(menu->title));
  // The callbacks hold the menu weakly: a strong reference would keep it alive through its own
  // widget, and the widget may outlive it, as the destructor hands it to deleteWhenIdle.
  std::weak_ptr<NSMenu> weak = std::static_pointer_cast<NSMenu>(menu->shared_from_this());
  QObject::connect(qmenu, &QMenu::aboutToShow, [weak] {
    auto m = weak.lock();
    if (!m) return;
    m->update();  // the delegate's menuNeedsUpdate, then validation
    if (auto d = m->delegate.lock()) d->menuWillOpen(*m);
    // Comes last so that the rows show what the delegate and validation have just changed.
    m->backing().rebuild();
  });
  QObject::connect(qmenu, &QMenu::aboutToHide, [weak] {
    if (auto m = weak.lock())
      if (auto d = m->delegate.lock()) d->menuDidClose(*m);
  });
  rebuild();
  return qmenu;
}

// Replaces all the rows from the model; does nothing until ensure has made the QMenu.
void MenuBacking::rebuild() {
  if (!qmenu) return;
  qmenu->clear();
  auto* style = dynamic_cast<AttributedMenuStyle*>(qmenu->style());
  if (style) style->runs.clear();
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
      // Creating a submenu's QMenu fills it too, so the first build goes down the whole tree. One
      // that already exists is not refilled here but when it is about to show.
      QMenu* q = sub->backing().ensure();
      q->setTitle(qs(item->title));
      if (item->image) q->setIcon(QIcon(toQPixmap(*item->image, qmenu->palette().color(QPalette::Text))));
      QAction* a = qmenu->addMenu(q);
      if (style && !item->attributedTitle.empty()) style->runs.insert(a, qtRuns(item->attributedTitle));
      continue;
    }
    QString text = qs(std::string(size_t(item->indentationLevel) * 2, ' ') + item->title);
    // The part after the tab is display text in the shortcut column. No shortcut is set on the
    // QAction, so Qt does not trigger it by key; performKeyEquivalent does the matching.
    if (!item->keyEquivalent.empty()) text += QString::fromUtf8("\t") + qs(keyEquivalentText(item->keyEquivalent, item->keyEquivalentModifierMask, NSApplication::shared().commandKey));
    QAction* a = qmenu->addAction(text);
    if (style && !item->attributedTitle.empty()) {
      auto runs = qtRuns(item->attributedTitle);
      // The style drops the plain title, indentation included, so the indent is put back as a run
      // of its own: two spaces a level, as in the plain text.
      if (item->indentationLevel > 0)
        runs.insert(runs.begin(), {QString(item->indentationLevel * 2, u' '), qmenu->font(), std::nullopt});
      style->runs.insert(a, std::move(runs));
    }
    a->setEnabled(item->isEnabled());
    a->setToolTip(qs(item->toolTip));
    // States other than off all show the same check mark.
    if (item->state != NSControlStateValue::off) {
      a->setCheckable(true);
      a->setChecked(true);
    }
    if (item->image) a->setIcon(QIcon(toQPixmap(*item->image, qmenu->palette().color(QPalette::Text))));
    // This counts in the full item list, hidden items included, as performActionForItemAtIndex
    // expects: with item 0 hidden, the first visible row carries 1.
    int index = int(i);
    QObject::connect(a, &QAction::triggered, [weak, index] {
      if (auto m = weak.lock()) m->performActionForItemAtIndex(index);
    });
  }
}

}  // namespace ui
