// Tables checked against what the toolkit's table shows: scrolling a row into view, cell fonts and
// line break modes, the header band, tree indentation and cell tool tips, column minimums and the
// last column following the table, header title alignment, reloading single cells, alternating rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolTip>
#include <algorithm>

#include "platform/ui/Backing.h"
#include "platform/ui/TableView.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class ManyRows : public NSTableViewDataSource {
 public:
  int numberOfRowsInTableView(NSTableView&) override { return 50; }
  std::string objectValueFor(NSTableView&, const NSTableColumn&, int row) override {
    return "Satır " + std::to_string(row);
  }
};

class TableViewTest : public UITest {
 protected:
  void SetUp() override {
    w = window(CGRect(0, 0, 400, 300));
    table = NSTableView::make(CGRect(0, 0, 300, 200));
    table->addTableColumn({"name", "Ad", 200});
    table->setRowHeight(30);
    table->dataSource = rows;
    w->contentView()->addSubview(table);
    w->makeKeyAndOrderFront();
    table->reloadData();
    NSApplication::shared().pump();
  }
  bool shown(int row) const {
    auto v = table->visibleRows();
    return std::find(v.begin(), v.end(), row) != v.end();
  }
  // Whether the whole row lies inside the table's visible area.
  bool wholly(int row) const {
    auto* t = qobject_cast<QTableWidget*>(table->backing().widget.data());
    return t->viewport()->rect().contains(t->visualRect(t->model()->index(row, 0)));
  }
  int scrolled() const {
    return qobject_cast<QTableWidget*>(table->backing().widget.data())->verticalScrollBar()->value();
  }
  std::shared_ptr<NSWindow> w;
  std::shared_ptr<ManyRows> rows = std::make_shared<ManyRows>();
  std::shared_ptr<NSTableView> table;
};

TEST_F(TableViewTest, ScrollingARowIntoViewShowsAllOfItAndMovesNoMoreThanNeeded) {
  ASSERT_TRUE(shown(0));
  ASSERT_FALSE(shown(40));
  const auto before = table->visibleRows();
  EXPECT_LT(before.size(), 10u);

  table->scrollRowToVisible(40);
  EXPECT_TRUE(wholly(40));
  EXPECT_FALSE(shown(0));
  // Down to a row: it ends up at the bottom edge, so the row after it is not shown.
  EXPECT_FALSE(wholly(41));

  // A row already in view does not move the table.
  const int at = scrolled();
  table->scrollRowToVisible(table->visibleRows()[1]);
  EXPECT_EQ(scrolled(), at);

  // Back up: the row comes in at the top.
  table->scrollRowToVisible(3);
  EXPECT_TRUE(wholly(3));
  EXPECT_FALSE(wholly(2));
}

TEST_F(TableViewTest, ARowAskedForBeforeTheTableIsShownIsInViewOnceItIs) {
  auto later = window(CGRect(0, 0, 400, 300));
  auto hidden = NSTableView::make(CGRect(0, 0, 300, 200));
  hidden->addTableColumn({"name", "Ad", 200});
  hidden->setRowHeight(30);
  hidden->dataSource = rows;
  later->contentView()->addSubview(hidden);
  hidden->reloadData();
  hidden->scrollRowToVisible(45);
  later->makeKeyAndOrderFront();
  NSApplication::shared().pump();
  auto v = hidden->visibleRows();
  EXPECT_NE(std::find(v.begin(), v.end(), 45), v.end());
  EXPECT_EQ(std::find(v.begin(), v.end(), 0), v.end());
}

TEST_F(TableViewTest, RowsOutsideTheTableScrollNothing) {
  table->scrollRowToVisible(20);
  const int at = scrolled();
  for (int row : {-1, 50, 1000}) {
    table->scrollRowToVisible(row);
    EXPECT_EQ(scrolled(), at) << row;
  }
  // An empty table takes the call too.
  auto empty = NSTableView::make(CGRect(0, 0, 100, 100));
  empty->scrollRowToVisible(0);
  EXPECT_TRUE(empty->visibleRows().empty());
}

}  // namespace

namespace {
// Tall letters, then flat dashes: what survives of the text shows which end was kept.
class StyledCells : public NSTableViewDataSource {
 public:
  std::vector<std::optional<NSLineBreakMode>> modes;
  int numberOfRowsInTableView(NSTableView&) override { return int(modes.size()); }
  std::string objectValueFor(NSTableView&, const NSTableColumn& column, int row) override {
    if (column.identifier == "keys") return std::string(8, row % 2 ? 'M' : 'i');
    return std::string(50, 'M') + std::string(50, '-');
  }
  std::optional<NSFont> fontFor(NSTableView&, const NSTableColumn& column, int) override {
    if (column.identifier == "keys") return NSFont::monospacedSystemFontOfSize(12, NSFontWeight::medium);
    return std::nullopt;
  }
  std::optional<NSLineBreakMode> lineBreakModeFor(NSTableView&, const NSTableColumn& column, int row) override {
    return column.identifier == "text" ? modes[size_t(row)] : std::nullopt;
  }
};

bool ink(const QImage& shot, int x, int y) {
  QColor c = shot.pixelColor(x, y);
  return c.red() < 120 && c.green() < 120 && c.blue() < 120;
}

// How many pixel rows of an area hold ink, and the rightmost column with ink (-1 for none).
int inkRows(const QImage& shot, QRect area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (ink(shot, x, y)) {
        ++n;
        break;
      }
  return n;
}
int inkRight(const QImage& shot, QRect area) {
  for (int x = area.right(); x >= area.left(); --x)
    for (int y = area.top(); y <= area.bottom(); ++y)
      if (ink(shot, x, y)) return x;
  return -1;
}
}  // namespace

TEST_F(TableViewTest, CellsAreDrawnInTheirFontAndShortenedAtTheEndTheirModeSays) {
  auto cells = std::make_shared<StyledCells>();
  cells->modes = {NSLineBreakMode::byTruncatingTail, NSLineBreakMode::byTruncatingHead,
                  NSLineBreakMode::byTruncatingMiddle, NSLineBreakMode::byClipping, std::nullopt};
  auto styled = NSTableView::make(CGRect(0, 0, 390, 200));
  styled->addTableColumn({"keys", "Tuşlar", 110});
  styled->addTableColumn({"text", "Metin", 220});
  styled->setRowHeight(26);
  styled->dataSource = cells;
  w->contentView()->addSubview(styled);
  styled->reloadData();
  NSApplication::shared().pump();

  EXPECT_EQ(styled->cellFont(0, 0), NSFont::monospacedSystemFontOfSize(12, NSFontWeight::medium));
  EXPECT_FALSE(styled->cellFont(0, 1));
  EXPECT_EQ(styled->cellLineBreakMode(2, 1), NSLineBreakMode::byTruncatingMiddle);
  EXPECT_FALSE(styled->cellLineBreakMode(4, 1));
  EXPECT_FALSE(styled->cellLineBreakMode(0, 0));

  auto* qt = qobject_cast<QTableWidget*>(styled->backing().widget.data());
  ASSERT_TRUE(qt);
  QImage shot = qt->viewport()->grab().toImage();
  // The monospaced keys: eight narrow letters end where eight wide ones do.
  const QRect narrow = qt->visualRect(qt->model()->index(0, 0)), wide = qt->visualRect(qt->model()->index(1, 0));
  const int narrowEnd = inkRight(shot, narrow) - narrow.left(), wideEnd = inkRight(shot, wide) - wide.left();
  EXPECT_GT(wideEnd, 30);
  EXPECT_NEAR(narrowEnd, wideEnd, 4) << "the keys column is not drawn in a monospaced font";

  struct Case {
    const char* mode;
    bool tallStart, tallEnd;  // letters (not dashes or an ellipsis) in the first and last fifth
  } cases[] = {{"tail", true, true}, {"head", false, false}, {"middle", true, false}, {"clipping", true, true}};
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(cases[row].mode);
    QRect cell = qt->visualRect(qt->model()->index(row, 1)).adjusted(2, 2, -2, -2);
    const int fifth = cell.width() / 5;
    QRect start(cell.left(), cell.top(), fifth, cell.height());
    QRect end(cell.right() - fifth, cell.top(), fifth, cell.height());
    EXPECT_EQ(inkRows(shot, start) > 5, cases[row].tallStart) << inkRows(shot, start);
    EXPECT_EQ(inkRows(shot, end) > 5, cases[row].tallEnd) << inkRows(shot, end);
  }
  // A tail-truncated cell ends in an ellipsis, a clipped one in letters cut at its edge.
  auto lastColumns = [&](int row) {
    QRect cell = qt->visualRect(qt->model()->index(row, 1));
    int right = inkRight(shot, cell);
    return inkRows(shot, QRect(right - 4, cell.top(), 5, cell.height()));
  };
  EXPECT_LE(lastColumns(0), 3);
  EXPECT_GT(lastColumns(3), 5);
}

namespace {
// A tree of three rows, one level deeper each, every first cell a red picture before its text;
// the second column carries a tool tip on its middle row.
class TreeRows : public NSTableViewDataSource {
 public:
  int numberOfRowsInTableView(NSTableView&) override { return 3; }
  std::string objectValueFor(NSTableView&, const NSTableColumn&, int row) override {
    return "Düğüm " + std::to_string(row);
  }
  std::shared_ptr<NSImage> imageValueFor(NSTableView&, const NSTableColumn& column, int) override {
    if (column.identifier != "tree") return nullptr;
    auto image = NSImage::filled(20, 14, NSColor{0.9, 0.05, 0.05, 1});
    image->setSize({20, 14});
    return image;
  }
  int levelForRow(NSTableView&, int row) override { return row; }
  std::string toolTipFor(NSTableView&, const NSTableColumn& column, int row) override {
    return column.identifier == "path" && row == 1 ? "/Users/ayse/Belgeler/Proje" : std::string();
  }
};

bool redPixel(const QImage& shot, int x, int y) {
  QColor c = shot.pixelColor(x, y);
  return c.red() > 200 && c.green() < 60 && c.blue() < 60;
}
// The leftmost column of a cell showing red, -1 for none.
int redLeft(const QImage& shot, QRect area) {
  for (int x = area.left(); x <= area.right(); ++x)
    for (int y = area.top(); y <= area.bottom(); ++y)
      if (redPixel(shot, x, y)) return x;
  return -1;
}
int inkLeft(const QImage& shot, QRect area) {
  for (int x = area.left(); x <= area.right(); ++x)
    for (int y = area.top(); y <= area.bottom(); ++y)
      if (ink(shot, x, y)) return x;
  return -1;
}

class TableTreeTest : public UITest {
 protected:
  void SetUp() override {
    w = window(CGRect(0, 0, 400, 300));
    tree = NSTableView::make(CGRect(0, 0, 360, 240));
    tree->addTableColumn({"tree", "Ağaç", 200});
    tree->addTableColumn({"path", "Yol", 140});
    tree->setRowHeight(30);
    tree->dataSource = rows;
    w->contentView()->addSubview(tree);
    w->makeKeyAndOrderFront();
    tree->reloadData();
    NSApplication::shared().pump();
  }
  QTableWidget* qt() const { return qobject_cast<QTableWidget*>(tree->backing().widget.data()); }
  // A point just inside the table's top edge, in its own coordinates.
  CGPoint nearTop(double down) const {
    const CGRect b = tree->bounds();
    return {b.midX(), tree->isFlipped() ? b.minY() + down : b.maxY() - down};
  }
  std::shared_ptr<NSWindow> w;
  std::shared_ptr<TreeRows> rows = std::make_shared<TreeRows>();
  std::shared_ptr<NSTableView> tree;
};

TEST_F(TableTreeTest, WithoutAHeaderTheFirstRowStartsAtTheTopEdge) {
  ASSERT_TRUE(tree->headerView());
  // The titles' band lies above the first row.
  EXPECT_EQ(tree->rowAtPoint(nearTop(3)), -1);
  const CGRect withHeader = tree->rectOfRow(0);

  tree->setHeaderView(nullptr);
  NSApplication::shared().pump();
  EXPECT_FALSE(tree->headerView());
  EXPECT_EQ(tree->rowAtPoint(nearTop(3)), 0);
  const CGRect first = tree->rectOfRow(0);
  EXPECT_NEAR(first.height(), 30, 1);
  EXPECT_GT(std::abs(first.midY() - withHeader.midY()), 10) << "the rows did not move up";
  // Drawn: the first row's text now stands in the table's top 30 pixels.
  QImage shot = qt()->grab().toImage();
  EXPECT_GT(inkRows(shot, QRect(0, 0, 200, 30)), 5);

  // A header given back brings the band back.
  tree->setHeaderView(NSTableHeaderView::make());
  NSApplication::shared().pump();
  EXPECT_EQ(tree->rowAtPoint(nearTop(3)), -1);
}

TEST_F(TableTreeTest, TheWholeFirstCellIsIndentedByItsLevel) {
  tree->indentationPerLevel = 12;
  tree->reloadData();
  NSApplication::shared().pump();
  QImage shot = qt()->viewport()->grab().toImage();
  std::vector<int> picture, text;
  for (int row = 0; row < 3; ++row) {
    QRect cell = qt()->visualRect(qt()->model()->index(row, 0));
    picture.push_back(redLeft(shot, cell));
    // The text begins after the picture.
    QRect afterPicture = cell;
    afterPicture.setLeft(picture.back() + 22);
    text.push_back(inkLeft(shot, afterPicture));
    ASSERT_GE(picture.back(), 0) << row;
    ASSERT_GE(text.back(), 0) << row;
  }
  for (int row = 1; row < 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_NEAR(picture[size_t(row)] - picture[0], 12 * row, 1);
    EXPECT_NEAR(text[size_t(row)] - text[0], 12 * row, 1);
  }
  // Only the first column is the tree's: the second column's text starts where it did.
  const int second0 = inkLeft(shot, qt()->visualRect(qt()->model()->index(0, 1)));
  const int second2 = inkLeft(shot, qt()->visualRect(qt()->model()->index(2, 1)));
  EXPECT_EQ(second0, second2);

  // Without indentation every level starts at the same place.
  tree->indentationPerLevel = 0;
  tree->reloadData();
  NSApplication::shared().pump();
  shot = qt()->viewport()->grab().toImage();
  EXPECT_EQ(redLeft(shot, qt()->visualRect(qt()->model()->index(2, 0))), picture[0]);
}

TEST_F(TableTreeTest, ACellShowsItsToolTipWhereThePointerRests) {
  EXPECT_EQ(tree->cellToolTip(1, 1), "/Users/ayse/Belgeler/Proje");
  EXPECT_EQ(tree->cellToolTip(0, 1), "");
  EXPECT_EQ(tree->cellToolTip(1, 0), "");
  // The toolkit's own tool tip request: over a cell without a tip nothing shows, over the
  // cell with one its text does.
  auto ask = [&](int row, int column) {
    QRect cell = qt()->visualRect(qt()->model()->index(row, column));
    QHelpEvent over(QEvent::ToolTip, cell.center(), qt()->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(qt()->viewport(), &over);
  };
  ask(0, 1);
  EXPECT_FALSE(QToolTip::isVisible());
  ask(1, 1);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), QString::fromUtf8("/Users/ayse/Belgeler/Proje"));
  QToolTip::hideText();
}

}  // namespace

namespace {
// Four columns of the widths a settings table uses, the two check-box columns titled in the
// centre, every column able to shrink to 44 points.
class FolderColumns : public NSTableViewDataSource {
 public:
  int numberOfRowsInTableView(NSTableView&) override { return int(texts.size()); }
  std::string objectValueFor(NSTableView&, const NSTableColumn& column, int row) override {
    ++asked;
    return texts[size_t(row)] + " " + column.identifier;
  }
  std::vector<std::string> texts{"bir", "iki", "üç"};
  int asked = 0;
};

class TableColumnsTest : public UITest {
 protected:
  void SetUp() override {
    w = window(CGRect(0, 0, 800, 400));
    table = NSTableView::make(CGRect(0, 0, 600, 200));
    struct {
      const char *id, *title;
      double width;
      bool centred;
    } columns[] = {{"enabled", "Etkin", 44, true},
                   {"name", "Windows'ta adı", 140, false},
                   {"path", "Mac klasörü", 210, false},
                   {"readonly", "Salt okunur", 80, true}};
    for (auto& c : columns) {
      NSTableColumn column{c.id, c.title, c.width};
      column.minWidth = std::min(c.width, 44.0);
      if (c.centred) column.headerCell.alignment = NSTextField::Alignment::center;
      table->addTableColumn(column);
    }
    table->setRowHeight(22);
    table->dataSource = rows;
    w->contentView()->addSubview(table);
    w->makeKeyAndOrderFront();
    table->reloadData();
    NSApplication::shared().pump();
  }
  QTableWidget* qt() const { return qobject_cast<QTableWidget*>(table->backing().widget.data()); }
  std::vector<int> shownWidths() const {
    std::vector<int> widths;
    for (int c = 0; c < 4; ++c) widths.push_back(qt()->columnWidth(c));
    return widths;
  }
  std::vector<double> columnWidths() const {
    std::vector<double> widths;
    for (auto& c : table->tableColumns()) widths.push_back(c.width);
    return widths;
  }
  void resize(double width) {
    table->setFrame(CGRect(0, 0, width, 200));
    NSApplication::shared().pump();
  }
  std::shared_ptr<NSWindow> w;
  std::shared_ptr<FolderColumns> rows = std::make_shared<FolderColumns>();
  std::shared_ptr<NSTableView> table;
};

TEST_F(TableColumnsTest, OnlyTheLastColumnFollowsTheTableAndNoColumnShrinksBelowItsMinimum) {
  // Without autoresizing the columns keep their widths whatever the table's.
  resize(700);
  EXPECT_EQ(shownWidths(), (std::vector<int>{44, 140, 210, 80}));

  table->setColumnAutoresizingStyle(NSTableView::ColumnAutoresizingStyle::lastColumnOnly);
  NSApplication::shared().pump();
  const int room = qt()->viewport()->width();
  ASSERT_GT(room, 600);
  EXPECT_EQ(shownWidths(), (std::vector<int>{44, 140, 210, room - 394}));
  EXPECT_EQ(columnWidths(), (std::vector<double>{44, 140, 210, double(room - 394)}));

  // Narrowed past what the columns need: the last one stops at its minimum and the table
  // scrolls across instead.
  resize(300);
  EXPECT_EQ(shownWidths(), (std::vector<int>{44, 140, 210, 44}));
  EXPECT_EQ(columnWidths(), (std::vector<double>{44, 140, 210, 44}));
  EXPECT_GT(qt()->horizontalScrollBar()->maximum(), 0);

  // Widened again, the last column takes the room back.
  resize(700);
  EXPECT_EQ(shownWidths(), (std::vector<int>{44, 140, 210, room - 394}));

  // The user drags the first column's edge in past its minimum: it stops at 44. A middle column
  // made narrower leaves its room to the last one.
  QHeaderView* header = qt()->horizontalHeader();
  header->resizeSection(0, 20);
  header->resizeSection(2, 150);
  NSApplication::shared().pump();
  EXPECT_EQ(shownWidths(), (std::vector<int>{44, 140, 150, room - 334}));
  EXPECT_EQ(columnWidths()[2], 150);

  // The header band's sections are where the columns are.
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(table->headerRectOfColumn(c).width(), shownWidths()[size_t(c)], 1) << c;
  EXPECT_NEAR(table->headerRectOfColumn(1).minX(), table->headerRectOfColumn(0).maxX(), 1);
  EXPECT_TRUE(table->headerRectOfColumn(4).isEmpty());

  // Each column keeps its own minimum, not only the smallest of them.
  auto mixed = NSTableView::make(CGRect(0, 300, 400, 100));
  NSTableColumn loose{"a", "A", 80}, firm{"b", "B", 80};
  loose.minWidth = 20;
  firm.minWidth = 60;
  mixed->addTableColumn(loose);
  mixed->addTableColumn(firm);
  w->contentView()->addSubview(mixed);
  NSApplication::shared().pump();
  QHeaderView* band = qobject_cast<QTableWidget*>(mixed->backing().widget.data())->horizontalHeader();
  band->resizeSection(0, 25);
  band->resizeSection(1, 30);
  EXPECT_EQ(band->sectionSize(0), 25);
  EXPECT_EQ(band->sectionSize(1), 60);
  EXPECT_EQ(mixed->tableColumns()[1].width, 60);
  // A column given narrower than its minimum starts at the minimum.
  NSTableColumn tight{"c", "C", 30};
  tight.minWidth = 50;
  mixed->addTableColumn(tight);
  EXPECT_EQ(band->sectionSize(2), 50);
}

TEST_F(TableColumnsTest, ATitleIsDrawnCentredOnlyInAColumnWhoseHeaderIsCentred) {
  table->setColumnAutoresizingStyle(NSTableView::ColumnAutoresizingStyle::lastColumnOnly);
  resize(700);
  EXPECT_EQ(table->headerAlignment(0), NSTextField::Alignment::center);
  EXPECT_EQ(table->headerAlignment(1), NSTextField::Alignment::natural);
  EXPECT_EQ(table->headerAlignment(3), NSTextField::Alignment::center);

  QHeaderView* header = qt()->horizontalHeader();
  QImage shot = header->grab().toImage();
  // The gaps between a section's edges and its title's ink, inside the section's borders.
  auto gaps = [&](int column) {
    QRect section(header->sectionViewportPosition(column), 0, header->sectionSize(column), header->height());
    section.adjust(3, 2, -3, -2);
    const int left = inkLeft(shot, section), right = inkRight(shot, section);
    EXPECT_GE(left, 0) << "no title drawn in column " << column;
    return std::pair{left - section.left(), section.right() - right};
  };
  for (int column : {0, 3}) {
    auto [left, right] = gaps(column);
    EXPECT_NEAR(left, right, 2) << column;
  }
  // A natural title starts at its section's leading edge.
  for (int column : {1, 2}) {
    auto [left, right] = gaps(column);
    EXPECT_LT(left, 8) << column;
    EXPECT_GT(right, left + 20) << column;
  }
  // The last column is wide here: its centred title stands well in from both edges.
  auto [left, right] = gaps(3);
  EXPECT_GT(left, 40);

  // At its 44-point minimum the title is shortened to end in an ellipsis, still centred; widened
  // again it is whole.
  resize(300);
  ASSERT_EQ(header->sectionSize(3), 44);
  qt()->horizontalScrollBar()->setValue(qt()->horizontalScrollBar()->maximum());
  NSApplication::shared().pump();
  ASSERT_LE(header->sectionViewportPosition(3) + 44, header->width());
  shot = header->grab().toImage();
  auto [narrowLeft, narrowRight] = gaps(3);
  EXPECT_NEAR(narrowLeft, narrowRight, 3);
  EXPECT_EQ(qt()->horizontalHeaderItem(3)->text().right(1), QString::fromUtf8("…"));
  resize(700);
  EXPECT_EQ(qt()->horizontalHeaderItem(3)->text(), QString::fromUtf8("Salt okunur"));
  EXPECT_EQ(table->tableColumns()[3].title, "Salt okunur");
}

TEST_F(TableColumnsTest, ReloadingSomeCellsAsksForThoseAndLeavesTheRestAsShown) {
  rows->texts = {"dört", "beş", "altı"};
  rows->asked = 0;
  table->reloadDataForRowIndexes({1}, {3});
  EXPECT_EQ(rows->asked, 1);
  EXPECT_EQ(table->cellText(1, 3), "beş readonly");
  EXPECT_EQ(table->cellText(1, 2), "iki path");
  EXPECT_EQ(table->cellText(0, 3), "bir readonly");
  // Rows and columns outside the table are passed over.
  table->reloadDataForRowIndexes({5, -1}, {9});
  EXPECT_EQ(rows->asked, 1);
  // The selection stays.
  table->selectRowIndexes({1}, false);
  table->reloadDataForRowIndexes({1}, {0, 1});
  EXPECT_EQ(table->selectedRowIndexes(), (std::set<int>{1}));
  EXPECT_TRUE(qt()->selectionModel()->isRowSelected(1, QModelIndex()));
}

TEST_F(TableColumnsTest, AlternatingRowsAreDrawnOnTwoBackgrounds) {
  auto background = [&](int row) {
    QImage shot = qt()->viewport()->grab().toImage();
    QRect cell = qt()->visualRect(qt()->model()->index(row, 2));
    // Past the text, near the cell's right end.
    return shot.pixelColor(cell.right() - 4, cell.center().y());
  };
  EXPECT_EQ(background(1), background(2));
  table->setUsesAlternatingRowBackgroundColors(true);
  NSApplication::shared().pump();
  EXPECT_TRUE(table->usesAlternatingRowBackgroundColors());
  EXPECT_NE(background(1), background(2));
  EXPECT_EQ(background(0), background(2));
}
}  // namespace
