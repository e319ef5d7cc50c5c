// Scrolling a table so a row can be seen, checked against what the toolkit's table shows.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTableWidget>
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
