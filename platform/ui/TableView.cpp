/*
 * Puts a data-source-driven table on top of a QTableWidget. A reload asks the source for each cell
 * and stores the answers in Qt items, which a delegate then draws and the cell getters read back.
 * selection_ is the true selection: a user's change passes through selectionChangedByUser, where
 * the delegate may refuse rows, and the result is written back to the widget. While syncing_ is
 * set, signals caused by the table's own changes are not taken for the user's. Points are
 * converted through the window's root widget, because Qt counts y downwards and the window
 * upwards.
 */
#include "platform/ui/TableView.h"

#include <QApplication>
#include <QHeaderView>
#include <QEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {
// Null when the view's widget is gone or is not a table.
QTableWidget* tableOf(NSView& v) { return qobject_cast<QTableWidget*>(v.backing().widget.data()); }

// Where a cell keeps what the data source gave beside its Qt data.
constexpr int kFontRole = Qt::UserRole + 1;
// Holds an NSLineBreakMode as an int; a cell without it keeps the table's own wrapping and
// eliding.
constexpr int kLineBreakRole = Qt::UserRole + 2;
// Points the whole cell (picture and text) is drawn further in: its depth in a tree.
constexpr int kIndentRole = Qt::UserRole + 3;

// Draws each cell with its own line break mode (Qt's table has one elide mode for all cells),
// and moves an indented cell's contents in while its background still fills the cell.
class CellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // An indented cell is drawn in two passes: the style's item panel over the full rectangle, then
  // the ordinary painting in a rectangle that starts further right. Without the first pass the
  // selection colour would begin at the indent.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int indent = index.data(kIndentRole).toInt();
    if (indent <= 0) return QStyledItemDelegate::paint(painter, option, index);
    QStyleOptionViewItem full = option;
    initStyleOption(&full, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &full, painter, widget);
    QStyleOptionViewItem inner = option;
    // The left edge stops at the right one when the column is narrower than the indent. In a cell
    // from 0 to 49, an indent of 32 starts the contents at 32 and one of 80 at 49.
    inner.rect.setLeft(std::min(option.rect.right(), option.rect.left() + indent));
    QStyledItemDelegate::paint(painter, inner, index);
  }
  // Adds the indent that paint takes away, so a column sized to its contents has room for both.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return QStyledItemDelegate::sizeHint(option, index) + QSize(std::max(0, index.data(kIndentRole).toInt()), 0);
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    QVariant mode = index.data(kLineBreakRole);
    if (!mode.isValid()) return;
    // Qt's table has word wrap on by default, so wrapping is cleared first and only the two
    // wrapping modes put it back.
    option->features &= ~QStyleOptionViewItem::WrapText;
    switch (NSLineBreakMode(mode.toInt())) {
      case NSLineBreakMode::byWordWrapping:
      case NSLineBreakMode::byCharWrapping:
        option->features |= QStyleOptionViewItem::WrapText;
        option->textElideMode = Qt::ElideRight;
        break;
      case NSLineBreakMode::byClipping: option->textElideMode = Qt::ElideNone; break;
      case NSLineBreakMode::byTruncatingHead: option->textElideMode = Qt::ElideLeft; break;
      case NSLineBreakMode::byTruncatingTail: option->textElideMode = Qt::ElideRight; break;
      case NSLineBreakMode::byTruncatingMiddle: option->textElideMode = Qt::ElideMiddle; break;
    }
  }
};

// The application object has to exist before any widget is built. The edit triggers apply to the
// whole table; whether a given cell opens an editor depends on the flags makeCell sets.
std::unique_ptr<ViewBacking> tableBacking() {
  ensureQtApplication();
  auto* t = new QTableWidget();
  t->setProperty("keltoControl", true);
  t->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->verticalHeader()->hide();
  t->setItemDelegate(new CellDelegate(t));
  return std::make_unique<ViewBacking>(t);
}
}  // namespace

namespace {

// Whole pixels, and at least one: 80.5 gives 81 and 0.3 gives 1.
int sectionPixels(double width) { return std::max(1, int(std::lround(width))); }

// Tells the table when its visible area changes width, so the last column can follow.
class ViewportWatcher : public QObject {
 public:
  // The parent owns the watcher, so it lasts as long as the table it is installed for.
  ViewportWatcher(QObject* parent, std::function<void()> resized) : QObject(parent), resized_(std::move(resized)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    // Show counts as well as Resize, because fitLastColumn does nothing while the table is hidden.
    // Returning false lets the viewport handle the event as usual.
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) resized_();
    return false;
  }

 private:
  std::function<void()> resized_;
};
}  // namespace

NSTableView::NSTableView() : NSControl(tableBacking()) {}

// The signals are connected here and not in the constructor, because a weak pointer to the view
// can only be had once a shared one owns it. The handlers hold that weak pointer so that they
// neither keep the view alive nor touch it once it is gone.
std::shared_ptr<NSTableView> NSTableView::make(CGRect frame) {
  auto t = std::shared_ptr<NSTableView>(new NSTableView());
  std::weak_ptr<NSTableView> weak = t;
  QTableWidget* w = tableOf(*t);
  QObject::connect(w, &QTableWidget::itemSelectionChanged, [weak] {
    auto self = weak.lock();
    // syncSelectionToWidget changes the widget's selection too; without this test its own changes
    // would come back as the user's.
    if (!self || self->syncing_) return;
    std::set<int> rows;
    for (auto& index : tableOf(*self)->selectionModel()->selectedRows()) rows.insert(index.row());
    self->selectionChangedByUser(rows);
  });
  QObject::connect(w, &QTableWidget::cellClicked, [weak](int row, int column) {
    if (auto self = weak.lock()) {
      self->clickedRow_ = row;
      self->clickedColumn_ = column;
      self->sendAction();
    }
  });
  QObject::connect(w, &QTableWidget::cellDoubleClicked, [weak](int row, int) {
    auto self = weak.lock();
    // Without a double action a double click leaves everything as the single click set it.
    if (!self || self->doubleAction.empty()) return;
    self->clickedRow_ = row;
    NSApplication::shared().sendAction(self->doubleAction, self->target.lock(), self.get());
  });
  // An in-place edit of an editable cell (items of other columns cannot be edited).
  QObject::connect(w, &QTableWidget::itemChanged, [weak](QTableWidgetItem* item) {
    auto self = weak.lock();
    // itemChanged does not tell an edit by the user from a change made by code, so syncing_ keeps
    // a reload from writing the values back into the source.
    if (!self || self->syncing_ || !item) return;
    int column = item->column();
    if (column < 0 || column >= int(self->columns_.size())) return;
    if (auto source = self->dataSource.lock())
      source->setObjectValue(*self, ss(item->text()), self->columns_[size_t(column)], item->row());
  });
  // Comes for a drag of the header and for widths set by code alike; columnResized sorts them out.
  QObject::connect(w->horizontalHeader(), &QHeaderView::sectionResized, [weak](int column, int, int size) {
    if (auto self = weak.lock()) self->columnResized(column, size);
  });
  w->viewport()->installEventFilter(new ViewportWatcher(w, [weak] {
    if (auto self = weak.lock()) self->fitLastColumn();
  }));
  t->init(frame);
  return t;
}

// The column goes into columns_ before the widget hears of it, since setColumnWidth can call
// columnResized, which looks it up there.
void NSTableView::addTableColumn(const NSTableColumn& column) {
  columns_.push_back(column);
  NSTableColumn& added = columns_.back();
  added.minWidth = std::max(1.0, added.minWidth);
  // A width below the minimum is raised to it: width 20 with minimum 40 becomes 40.
  added.width = std::max(added.width, added.minWidth);
  QTableWidget* w = tableOf(*this);
  const int index = int(columns_.size()) - 1;
  // The toolkit has one minimum for all sections: the smallest of the columns' own, which
  // columnResized then holds each column to.
  double least = added.minWidth;
  for (const auto& c : columns_) least = std::min(least, c.minWidth);
  w->horizontalHeader()->setMinimumSectionSize(sectionPixels(least));
  // Resize signals still reach columnResized and record the width, but the last column is not
  // fitted until the new one is complete.
  syncing_ = true;
  w->setColumnCount(int(columns_.size()));
  auto* header = new QTableWidgetItem(qs(added.title));
  header->setTextAlignment(qtAcross(added.headerCell.alignment) | Qt::AlignVCenter);
  w->setHorizontalHeaderItem(index, header);
  w->setColumnWidth(index, sectionPixels(added.width));
  // Called directly as well, since no resize signal comes when the column already has the width
  // asked for.
  fitTitle(index);
  syncing_ = false;
  fitLastColumn();
}

// Records a section's new width, or sends it back to the column's minimum. In the second case the
// nested call, now with a size that passes the test, does the recording, so the recursion ends
// after one round.
void NSTableView::columnResized(int column, int size) {
  if (column < 0 || column >= int(columns_.size())) return;
  NSTableColumn& c = columns_[size_t(column)];
  QTableWidget* w = tableOf(*this);
  if (size < sectionPixels(c.minWidth)) {
    // Back to the column's own minimum (this comes round again with that width).
    w->horizontalHeader()->resizeSection(column, sectionPixels(c.minWidth));
    return;
  }
  c.width = size;
  fitTitle(column);
  // The last column is left out because fitLastColumn sets it itself. A width the user drags it to
  // therefore stays until another column or the visible area changes.
  if (!syncing_ && column + 1 < int(columns_.size())) fitLastColumn();
}

void NSTableView::fitTitle(int column) {
  // The toolkit's header cuts a title that does not fit at both edges once it is centred; the
  // platform's ends it in "…" instead.
  QTableWidget* w = tableOf(*this);
  auto* item = w->horizontalHeaderItem(column);
  if (!item) return;
  QHeaderView* header = w->horizontalHeader();
  const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
  // Cut from the full title in columns_, not from the item's text, which may already be shortened;
  // so a column made wider gets its letters back.
  const QString title = qs(columns_[size_t(column)].title);
  const QString shown = header->fontMetrics().elidedText(title, Qt::ElideRight, w->columnWidth(column) - 2 * margin);
  if (item->text() != shown) item->setText(shown);
}

// Gives the last column what the others leave of the visible width, but no less than its minimum.
// With 400 pixels visible and others of 120 and 80 it gets 200; with a minimum of 250 it gets 250
// and the table scrolls sideways. Nothing happens while the table is hidden, as the viewport may
// not have its real width yet.
void NSTableView::fitLastColumn() {
  QTableWidget* w = tableOf(*this);
  if (autoresizing_ != ColumnAutoresizingStyle::lastColumnOnly || columns_.empty() || !w->isVisible()) return;
  const int last = int(columns_.size()) - 1;
  int others = 0;
  for (int c = 0; c < last; ++c) others += w->columnWidth(c);
  const int width = std::max(sectionPixels(columns_.back().minWidth), w->viewport()->width() - others);
  if (w->columnWidth(last) != width) w->setColumnWidth(last, width);
}

// Changing to another style leaves the widths as they are.
void NSTableView::setColumnAutoresizingStyle(ColumnAutoresizingStyle style) {
  autoresizing_ = style;
  fitLastColumn();
}

void NSTableView::setUsesAlternatingRowBackgroundColors(bool alternating) {
  alternating_ = alternating;
  tableOf(*this)->setAlternatingRowColors(alternating);
}

// The header section in the view's own coordinates, or an empty rectangle when there is no window,
// no visible header or no such column.
CGRect NSTableView::headerRectOfColumn(int column) const {
  auto w = window();
  QTableWidget* t = tableOf(const_cast<NSTableView&>(*this));
  if (!w || !w->backing().widget || !t || !headerView_ || column < 0 || column >= int(columns_.size())) return {};
  QHeaderView* header = t->horizontalHeader();
  if (!header->isVisible()) return {};
  QWidget* root = w->backing().widget;
  // Counts the horizontal scrolling, so it is negative for a column that begins left of the
  // visible area.
  const int left = header->sectionViewportPosition(column);
  QPoint a = header->viewport()->mapTo(root, QPoint(left, 0));
  QPoint b = header->viewport()->mapTo(root, QPoint(left + header->sectionSize(column), header->viewport()->height()));
  // Window y is the root's height less Qt's y. In a root 600 high, a header from 40 to 64 gives
  // 560 and 536. Taking the minimum and the absolute difference below makes a proper rectangle of
  // 24 whichever way the view's y runs.
  CGPoint pa = convertPointFromView({double(a.x()), double(root->height() - a.y())}, nullptr);
  CGPoint pb = convertPointFromView({double(b.x()), double(root->height() - b.y())}, nullptr);
  return CGRect(std::min(pa.x, pb.x), std::min(pa.y, pb.y), std::abs(pb.x - pa.x), std::abs(pb.y - pa.y));
}

NSTextField::Alignment NSTableView::headerAlignment(int column) const {
  auto* item = tableOf(const_cast<NSTableView&>(*this))->horizontalHeaderItem(column);
  if (!item) return NSTextField::Alignment::natural;
  const auto across = Qt::Alignment(item->textAlignment()) & Qt::AlignHorizontal_Mask;
  if (across == Qt::AlignHCenter) return NSTextField::Alignment::center;
  // Only a side with AlignAbsolute is reported as left or right. Plain AlignLeft, which Qt mirrors
  // in right-to-left layouts, counts as natural.
  if (across == (Qt::AlignLeft | Qt::AlignAbsolute)) return NSTextField::Alignment::left;
  if (across == (Qt::AlignRight | Qt::AlignAbsolute)) return NSTextField::Alignment::right;
  return NSTextField::Alignment::natural;
}

namespace {
// One cell as the data source gives it now; `iconSize` grows to hold its picture.
QTableWidgetItem* makeCell(NSTableView& table, NSTableViewDataSource& source, NSTableViewDelegate* editDelegate,
                           QTableWidget* w, int r, size_t c, QSize& iconSize) {
  const NSTableColumn& column = table.tableColumns()[c];
  // A fresh item each time, so a colour, font or tip the source no longer gives disappears instead
  // of staying on. The table takes ownership when the caller passes the item to setItem.
  auto* item = new QTableWidgetItem(qs(source.objectValueFor(table, column, r)));
  if (auto image = source.imageValueFor(table, column, r)) {
    // A template is painted here in the present text colour; a later change of palette shows when
    // the cell is made again.
    QPixmap pixmap = toQPixmap(*image, w->palette().color(QPalette::Text));
    // A picture larger than its cell is scaled down to fit, keeping its proportions.
    QSizeF points = pixmap.deviceIndependentSize();
    const double rowHeight = table.rowHeight();
    // Four points are kept free, and the leading 1.0 stops small pictures from being enlarged. A
    // 32 × 32 picture in a column of 100 and a row of 20 has the limits 96 / 32 = 3 and 16 / 32 =
    // 0.5, so it is drawn at 16 × 16. A row height of 0 sets no limit.
    double fit = std::min({1.0, (column.width - 4) / std::max(points.width(), 1.0),
                           rowHeight > 0 ? (rowHeight - 4) / std::max(points.height(), 1.0) : 1.0});
    if (fit < 1 && fit > 0) {
      // Scaling works in pixels, so the density is multiplied in and then set on the result: 16
      // points at ratio 2 take 32 pixels.
      double ratio = pixmap.devicePixelRatio();
      pixmap = pixmap.scaled(QSize(int(std::lround(points.width() * fit * ratio)),
                                   int(std::lround(points.height() * fit * ratio))),
                             Qt::KeepAspectRatio, Qt::SmoothTransformation);
      pixmap.setDevicePixelRatio(ratio);
    }
    item->setData(Qt::DecorationRole, pixmap);
    QSizeF shown = pixmap.deviceIndependentSize();
    // Qt has one icon size for the whole table, so it has to cover the largest picture; a part of
    // a point counts as a whole one.
    iconSize = iconSize.expandedTo(QSize(int(std::ceil(shown.width())), int(std::ceil(shown.height()))));
  }
  if (auto colour = source.textColorFor(table, column, r)) item->setForeground(toQColor(*colour));
  if (auto font = source.fontFor(table, column, r)) {
    item->setFont(toQFont(*font));
    // Kept beside the QFont so that cellFont can rebuild the NSFont, its design included, from
    // these three values in this order.
    item->setData(kFontRole, QVariant::fromValue(
                                 QList<QVariant>{font->pointSize(), int(font->weight()), int(font->design())}));
  }
  if (auto mode = source.lineBreakModeFor(table, column, r)) item->setData(kLineBreakRole, int(*mode));
  if (auto spoken = source.accessibilityLabelFor(table, column, r); !spoken.empty())
    item->setData(Qt::AccessibleTextRole, qs(spoken));
  if (auto tip = source.toolTipFor(table, column, r); !tip.empty()) item->setToolTip(qs(tip));
  // Only the first column shows the tree's depth: 16 points per level at level 2 store 32. Level 0
  // stores nothing, which keeps paint on its short path.
  if (c == 0 && table.indentationPerLevel > 0)
    if (int level = source.levelForRow(table, r); level > 0)
      item->setData(kIndentRole, int(std::lround(table.indentationPerLevel * level)));
  // Qt's items are editable by default, so the flag is cleared before the column, the table and
  // the delegate, if there is one, are asked. The answer holds until the cell is made again.
  Qt::ItemFlags flags = item->flags() & ~Qt::ItemIsEditable;
  if (column.editable && table.isEnabled() && (!editDelegate || editDelegate->shouldEditTableColumn(table, column, r)))
    flags |= Qt::ItemIsEditable;
  item->setFlags(flags);
  return item;
}
}  // namespace

void NSTableView::reloadData() {
  auto source = dataSource.lock();
  // A missing source or a negative count gives an empty table. With no rows the loop below never
  // runs, so the null source is not dereferenced.
  rows_ = source ? std::max(0, source->numberOfRowsInTableView(*this)) : 0;
  auto editDelegate = delegate.lock();
  QTableWidget* w = tableOf(*this);
  // Removing rows can change Qt's selection; under syncing_ that is not taken for a choice of the
  // user.
  syncing_ = true;
  w->setRowCount(rows_);
  QSize iconSize(0, 0);
  for (int r = 0; r < rows_; ++r)
    for (size_t c = 0; c < columns_.size(); ++c)
      w->setItem(r, int(c), makeCell(*this, *source, editDelegate.get(), w, r, c, iconSize));
  // Pictures are drawn at their own size, not the toolkit's small icon size.
  if (!iconSize.isEmpty()) w->setIconSize(iconSize);
  syncing_ = false;
  // Rows that are gone leave the selection.
  std::set<int> kept;
  for (int r : selection_)
    if (r < rows_) kept.insert(r);
  if (kept != selection_) {
    // Selection goes by row number, not by content: of rows 2 and 5, only 2 stays when the table
    // shrinks to 4 rows. selection_ is set before the delegate is told, so it can read the new
    // state.
    selection_ = kept;
    if (auto d = delegate.lock()) d->tableViewSelectionDidChange(*this);
  }
  syncSelectionToWidget();
}

// Remakes only the cells named and passes over indexes outside the table. The number of rows is
// not asked for again, so a change in it needs reloadData.
void NSTableView::reloadDataForRowIndexes(const std::set<int>& rows, const std::set<int>& columns) {
  auto source = dataSource.lock();
  if (!source) return;
  auto editDelegate = delegate.lock();
  QTableWidget* w = tableOf(*this);
  syncing_ = true;
  // Starts from the present size, since the pictures of the cells not remade still need it; here
  // it can only grow.
  QSize iconSize = w->iconSize();
  for (int r : rows)
    for (int c : columns)
      if (r >= 0 && r < rows_ && c >= 0 && c < int(columns_.size()))
        w->setItem(r, c, makeCell(*this, *source, editDelegate.get(), w, r, size_t(c), iconSize));
  if (!iconSize.isEmpty()) w->setIconSize(iconSize);
  syncing_ = false;
  syncSelectionToWidget();
}

// Goes from the view to the window, then to Qt's root with y turned over, then to the viewport.
// The header lies outside the viewport, so a point on it gives -1, as does the space below the
// last row.
int NSTableView::rowAtPoint(CGPoint p) const {
  auto w = window();
  QTableWidget* t = tableOf(const_cast<NSTableView&>(*this));
  if (!w || !w->backing().widget || !t) return -1;
  QWidget* root = w->backing().widget;
  CGPoint inWindow = convertPointToView(p, nullptr);
  // Rounded down rather than towards zero, so that -0.5 becomes -1 and stays outside.
  QPoint rootPos(int(std::floor(inWindow.x)), int(std::floor(root->height() - inWindow.y)));
  QPoint local = t->viewport()->mapFrom(root, rootPos);
  if (!t->viewport()->rect().contains(local)) return -1;
  int row = t->rowAt(local.y());
  return row >= 0 && row < rows_ ? row : -1;
}

// As wide as the visible area, whatever the columns take up. It is not clipped, so a row scrolled
// out of sight has a rectangle beyond the view's visible part.
CGRect NSTableView::rectOfRow(int row) const {
  auto w = window();
  QTableWidget* t = tableOf(const_cast<NSTableView&>(*this));
  if (!w || !w->backing().widget || !t || row < 0 || row >= rows_) return {};
  QWidget* root = w->backing().widget;
  QRect r = t->visualRect(t->model()->index(row, 0));
  QPoint a = t->viewport()->mapTo(root, QPoint(0, r.top()));
  // QRect's bottom is the last pixel inside the row, hence the added one.
  QPoint b = t->viewport()->mapTo(root, QPoint(t->viewport()->width(), r.bottom() + 1));
  CGPoint pa = convertPointFromView({double(a.x()), double(root->height() - a.y())}, nullptr);
  CGPoint pb = convertPointFromView({double(b.x()), double(root->height() - b.y())}, nullptr);
  return CGRect(std::min(pa.x, pb.x), std::min(pa.y, pb.y), std::abs(pb.x - pa.x), std::abs(pb.y - pa.y));
}

namespace {
// Property on the table with the row still to be scrolled to; unset when nothing is waiting.
constexpr const char* kPendingRow = "keltoScrollToRow";

bool laidOut(QTableWidget* t) { return t->viewport()->isVisible() && t->viewport()->height() > 0; }

// Only up or down: the row's first cell keeps the horizontal position as it is.
void scrollTo(QTableWidget* t, int row) {
  // Qt's scrollTo also moves sideways to bring the cell's column into view, so the horizontal
  // position is put back afterwards.
  const int across = t->horizontalScrollBar()->value();
  t->scrollTo(t->model()->index(row, 0), QAbstractItemView::EnsureVisible);
  t->horizontalScrollBar()->setValue(across);
}

// A row asked for before the table was on screen is scrolled to once it is laid out there.
class PendingScroll : public QObject {
 public:
  // A child of the table, named so that scrollRowToVisible can find it and install no second one.
  explicit PendingScroll(QTableWidget* table) : QObject(table), table_(table) { setObjectName(kName); }
  static constexpr const char* kName = "keltoPendingScroll";
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Show && event->type() != QEvent::Resize) return false;
    bool ok = false;
    int row = table_->property(kPendingRow).toInt(&ok);
    // The row is checked again because rows may have gone since it was asked for. If the table is
    // not laid out yet, the request stays for the next event.
    if (!ok || row < 0 || row >= table_->rowCount() || !laidOut(table_)) return false;
    // Cleared before scrolling, so that a later resize does not pull the table back to this row.
    table_->setProperty(kPendingRow, QVariant());
    scrollTo(table_, row);
    return false;
  }

 private:
  QTableWidget* table_;
};
}  // namespace

void NSTableView::scrollRowToVisible(int row) {
  QTableWidget* t = tableOf(*this);
  if (!t || row < 0 || row >= rows_ || t->columnCount() == 0) return;
  scrollTo(t, row);
  if (laidOut(t)) {
    // This scroll took effect, so an older request that is still waiting must not undo it.
    t->setProperty(kPendingRow, QVariant());
    return;
  }
  if (!t->findChild<QObject*>(PendingScroll::kName, Qt::FindDirectChildrenOnly))
    t->viewport()->installEventFilter(new PendingScroll(t));
  // A later request replaces an earlier one; only the last row asked for is scrolled to.
  t->setProperty(kPendingRow, row);
}

std::vector<int> NSTableView::visibleRows() const {
  QTableWidget* t = tableOf(const_cast<NSTableView&>(*this));
  std::vector<int> shown;
  if (!t) return shown;
  const QRect area = t->viewport()->rect();
  for (int row = 0; row < rows_ && row < t->rowCount(); ++row) {
    QRect r = t->visualRect(t->model()->index(row, 0));
    // A row counts as soon as part of it is in the visible area.
    if (!t->isRowHidden(row) && r.height() > 0 && r.intersects(area)) shown.push_back(row);
  }
  return shown;
}

void NSTableView::setRowHeight(double height) {
  // Zero, or anything below it, means no fixed height; makeCell then sets no height limit on
  // pictures.
  rowHeight_ = std::max(0.0, height);
  QTableWidget* w = tableOf(*this);
  if (rowHeight_ > 0) {
    w->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The style's own minimum could be taller than the height asked for, so it is lowered first.
    w->verticalHeader()->setMinimumSectionSize(1);
    w->verticalHeader()->setDefaultSectionSize(int(std::lround(rowHeight_)));
  } else {
    w->verticalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  }
}

// The header object's presence decides whether Qt's header shows; null hides it.
void NSTableView::setHeaderView(std::shared_ptr<NSTableHeaderView> header) {
  headerView_ = std::move(header);
  tableOf(*this)->horizontalHeader()->setVisible(headerView_ != nullptr);
}

// Like the other cell getters, this reads what the widget holds, not what the source would say
// now. A cell that does not exist gives an empty answer.
std::string NSTableView::cellToolTip(int row, int column) const {
  auto* item = tableOf(const_cast<NSTableView&>(*this))->item(row, column);
  return item ? ss(item->toolTip()) : std::string();
}

// In points, after any scaling down in makeCell.
CGSize NSTableView::cellImageSize(int row, int column) const {
  auto* item = tableOf(const_cast<NSTableView&>(*this))->item(row, column);
  if (!item) return {};
  auto pixmap = item->data(Qt::DecorationRole).value<QPixmap>();
  if (pixmap.isNull()) return {};
  QSizeF points = pixmap.deviceIndependentSize();
  return CGSize{points.width(), points.height()};
}

std::optional<NSColor> NSTableView::cellTextColor(int row, int column) const {
  auto* item = tableOf(const_cast<NSTableView&>(*this))->item(row, column);
  // The role is tested first because foreground() gives a default brush, not a failure, for a cell
  // without a colour.
  if (!item || !item->data(Qt::ForegroundRole).isValid()) return std::nullopt;
  QColor c = item->foreground().color();
  return NSColor{c.redF(), c.greenF(), c.blueF(), c.alphaF()};
}

std::optional<NSFont> NSTableView::cellFont(int row, int column) const {
  auto* item = tableOf(const_cast<NSTableView&>(*this))->item(row, column);
  if (!item || !item->data(kFontRole).isValid()) return std::nullopt;
  auto parts = item->data(kFontRole).toList();
  if (parts.size() != 3) return std::nullopt;
  const double size = parts[0].toDouble();
  const auto weight = NSFontWeight(parts[1].toInt());
  switch (NSFont::Design(parts[2].toInt())) {
    case NSFont::Design::monospaced: return NSFont::monospacedSystemFontOfSize(size, weight);
    case NSFont::Design::monospacedDigit: return NSFont::monospacedDigitSystemFontOfSize(size, weight);
    case NSFont::Design::menu: return NSFont::menuFontOfSize(size);
    case NSFont::Design::system: break;
  }
  return NSFont::systemFontOfSize(size, weight);
}

std::optional<NSLineBreakMode> NSTableView::cellLineBreakMode(int row, int column) const {
  auto* item = tableOf(const_cast<NSTableView&>(*this))->item(row, column);
  if (!item || !item->data(kLineBreakRole).isValid()) return std::nullopt;
  return NSLineBreakMode(item->data(kLineBreakRole).toInt());
}

std::string NSTableView::cellText(int row, int column) const {
  auto* item = tableOf(const_cast<NSTableView&>(*this))->item(row, column);
  return item ? ss(item->text()) : std::string();
}

// Selection by code: shouldSelectRow is not asked, and rows outside the table are dropped. With
// multiple selection off the highest row wins, so {2, 5, 7} becomes {7}. An unchanged result tells
// the delegate nothing.
void NSTableView::selectRowIndexes(const std::set<int>& rows, bool extend) {
  std::set<int> next = extend ? selection_ : std::set<int>{};
  for (int r : rows)
    if (r >= 0 && r < rows_) next.insert(r);
  if (!allowsMultipleSelection && next.size() > 1) next = {*next.rbegin()};
  if (next == selection_) return;
  selection_ = next;
  syncSelectionToWidget();
  if (auto d = delegate.lock()) d->tableViewSelectionDidChange(*this);
}

void NSTableView::deselectAll() {
  if (!allowsEmptySelection) return;
  selectRowIndexes({}, false);
}

// Takes the rows the user tried to select, from Qt or from clickAt. The delegate's refusals come
// first, since they may empty the set: with row 3 selected, a refused click on row 5 leaves
// nothing, and if an empty selection is not allowed row 3 stays.
void NSTableView::selectionChangedByUser(std::set<int> rows) {
  auto d = delegate.lock();
  if (d)
    for (auto it = rows.begin(); it != rows.end();)
      it = d->shouldSelectRow(*this, *it) ? std::next(it) : rows.erase(it);
  if (rows.empty() && !allowsEmptySelection) rows = selection_;
  if (!allowsMultipleSelection && rows.size() > 1) rows = {*rows.rbegin()};
  if (rows != selection_) {
    selection_ = rows;
    if (d) d->tableViewSelectionDidChange(*this);
  }
  // Done even when selection_ has not changed, because the widget may already show the attempt
  // that was turned down.
  syncSelectionToWidget();
}

// Makes the widget show selection_, and passes on allowsMultipleSelection as it is now. syncing_
// is a plain flag, not a count, and is false on return, so callers must finish their own guarded
// part before calling this.
void NSTableView::syncSelectionToWidget() {
  QTableWidget* w = tableOf(*this);
  syncing_ = true;
  w->clearSelection();
  w->setSelectionMode(allowsMultipleSelection ? QAbstractItemView::ExtendedSelection
                                              : QAbstractItemView::SingleSelection);
  for (int r : selection_)
    w->selectionModel()->select(w->model()->index(r, 0),
                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
  syncing_ = false;
}

void NSTableView::clickRow(int row, NSEventModifierFlags flags, int clickCount) {
  clickAt(row, -1, flags, clickCount);
}

// Does the work of a mouse click without Qt events. A place outside the rows sets clickedRow_ to
// -1 and offers an empty selection, and the action is still sent.
void NSTableView::clickAt(int row, int column, NSEventModifierFlags flags, int clickCount) {
  if (!isEnabled()) return;
  clickedRow_ = row >= 0 && row < rows_ ? row : -1;
  clickedColumn_ = clickedRow_ >= 0 && column >= 0 && column < int(columns_.size()) ? column : -1;
  std::set<int> rows;
  if (clickedRow_ >= 0) {
    if (allowsMultipleSelection && (flags & NSEventModifierFlag::command)) {
      rows = selection_;
      // Command toggles: with {2, 4}, a click on 4 leaves {2} and one on 6 gives {2, 4, 6}.
      if (!rows.erase(row)) rows.insert(row);
    } else if (allowsMultipleSelection && (flags & NSEventModifierFlag::shift) && !selection_.empty()) {
      // Shift selects everything between the outermost selected rows and the clicked one: {3} and
      // a click on 6 give 3 to 6.
      int a = std::min(*selection_.begin(), row), b = std::max(*selection_.rbegin(), row);
      for (int r = a; r <= b; ++r) rows.insert(r);
    } else {
      rows = {row};
    }
  }
  selectionChangedByUser(rows);
  sendAction();
  if (clickCount >= 2 && clickedRow_ >= 0 && !doubleAction.empty())
    NSApplication::shared().sendAction(doubleAction, target.lock(), this);
}

void NSTableView::clickCell(int row, int column) { clickAt(row, column, 0, 1); }

bool NSTableView::editCell(int row, int column, const std::string& text) {
  QTableWidget* w = tableOf(*this);
  auto* item = w->item(row, column);
  // The item's flag dates from when the cell was made, so whether the table is enabled is asked
  // again now.
  if (!isEnabled() || !item || !(item->flags() & Qt::ItemIsEditable)) return false;
  // What the item delegate does when the editor commits: the item's text changes.
  item->setText(qs(text));
  return true;
}

// Carries a row's text from this table's source to the other's. An empty text means the row cannot
// be dragged.
bool NSTableView::dragRow(int row, NSTableView& to, int targetRow) {
  auto source = dataSource.lock();
  auto destination = to.dataSource.lock();
  if (!source || !destination || row < 0 || row >= rows_) return false;
  std::string text = source->pasteboardStringForRow(*this, row);
  if (text.empty()) return false;
  // The row count itself is allowed as a target: it stands for the place after the last row.
  targetRow = std::clamp(targetRow, 0, to.rows_);
  bool taken = destination->acceptDrop(to, text, targetRow);
  // Only the receiving table is reloaded; if the drop also changes this table's data, reloading it
  // is left to others.
  if (taken) to.reloadData();
  return taken;
}

}  // namespace ui
