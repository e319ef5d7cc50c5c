// Split views: pane limits, resizing, dragging a divider as a person does, and the positions
// saved under the autosave name.
#include <gtest/gtest.h>

#include "platform/ui/SplitView.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class SplitViewTest : public UITest {
 protected:
  void SetUp() override {
    w = window(CGRect(0, 0, 1000, 600));
    w->makeKeyAndOrderFront();
  }
  // A sidebar of 320 to 460 points (starting at 380) beside a detail pane of at least 420.
  std::shared_ptr<NSSplitView> sidebarSplit(const std::string& autosaveName = {}) {
    auto split = NSSplitView::make(CGRect(0, 0, 1000, 600));
    split->setDividerStyle(NSSplitView::DividerStyle::thin);
    if (!autosaveName.empty()) split->setAutosaveName(autosaveName);
    split->addSplitViewItem({NSView::make(CGRect(0, 0, 380, 600)), 320, 460});
    split->addSplitViewItem({NSView::make(CGRect(0, 0, 600, 600)), 420});
    return split;
  }
  std::shared_ptr<NSWindow> w;
};

TEST_F(SplitViewTest, PanesFillTheViewAndDividersStayWithinTheLimits) {
  auto split = sidebarSplit();
  auto sidebar = split->splitViewItems()[0].view, detail = split->splitViewItems()[1].view;
  EXPECT_EQ(split->dividerThickness(), 1);
  EXPECT_EQ(split->positionOfDivider(0), 380);
  EXPECT_EQ(sidebar->frame(), CGRect(0, 0, 380, 600));
  EXPECT_EQ(detail->frame(), CGRect(381, 0, 619, 600));

  struct Move {
    double to, expected;
  };
  for (const Move& m : {Move{400, 400}, Move{900, 460}, Move{100, 320}, Move{-50, 320}, Move{459.5, 459.5}}) {
    split->setPosition(m.to, 0);
    EXPECT_EQ(split->positionOfDivider(0), m.expected) << "to " << m.to;
    EXPECT_EQ(sidebar->frame().width() + 1 + detail->frame().width(), 1000) << "to " << m.to;
  }
  split->setPosition(400, 3);  // no such divider
  EXPECT_EQ(split->positionOfDivider(0), 459.5);

  // Resizing: the detail pane takes the change; when it reaches its minimum the sidebar gives
  // room down to its own.
  split->setPosition(400, 0);
  split->setFrameSize({1200, 600});
  EXPECT_EQ(split->positionOfDivider(0), 400);
  EXPECT_EQ(detail->frame().width(), 799);
  split->setFrameSize({800, 600});
  EXPECT_EQ(split->positionOfDivider(0), 379);
  EXPECT_EQ(detail->frame().width(), 420);
  // Growing again brings the sidebar back to the width the user chose.
  split->setFrameSize({1000, 600});
  EXPECT_EQ(split->positionOfDivider(0), 400);
}

TEST_F(SplitViewTest, HorizontalPanesStackFromTheTop) {
  auto split = NSSplitView::make(CGRect(0, 0, 300, 500));
  split->setVertical(false);
  auto top = NSView::make(CGRect(0, 0, 300, 100)), bottom = NSView::make(CGRect(0, 0, 300, 100));
  split->addSplitViewItem({top, 50});
  split->addSplitViewItem({bottom, 50});
  EXPECT_EQ(split->dividerThickness(), 9);
  EXPECT_EQ(top->frame(), CGRect(0, 0, 300, 100));
  EXPECT_EQ(bottom->frame(), CGRect(0, 109, 300, 391));
  w->contentView()->addSubview(split);
  // The top pane's upper edge is the split view's.
  EXPECT_EQ(top->convertPointToView({0, 100}, nullptr).y, 500);
  EXPECT_EQ(bottom->convertPointToView({0, 0}, nullptr).y, 0);
}

TEST_F(SplitViewTest, ADividerDraggedByThePointerMovesAndIsSaved) {
  auto split = sidebarSplit("kelto.test.split");
  w->contentView()->addSubview(split);
  const double y = 300;
  // A thin divider is taken two points beside its line as well.
  driver.drag(*split, {382, y}, {432, y});
  EXPECT_EQ(split->positionOfDivider(0), 430);
  EXPECT_EQ(UserDefaults::standard()->stringForKey(NSSplitView::defaultsKey("kelto.test.split")), "430");
  // Dragging past the sidebar's maximum stops there.
  driver.drag(*split, {430, y}, {700, y});
  EXPECT_EQ(split->positionOfDivider(0), 460);
  // A drag inside a pane is the pane's, not the divider's.
  driver.drag(*split, {200, y}, {300, y});
  EXPECT_EQ(split->positionOfDivider(0), 460);
}

TEST_F(SplitViewTest, SavedPositionsComeBackWhenThePanesAreThere) {
  {
    auto first = sidebarSplit("kelto.test.split");
    first->setPosition(444, 0);
  }
  EXPECT_EQ(UserDefaults::standard()->stringForKey(NSSplitView::defaultsKey("kelto.test.split")), "444");
  // The name is set before the panes are added, as a window's layout does.
  auto again = sidebarSplit("kelto.test.split");
  EXPECT_EQ(again->positionOfDivider(0), 444);
  // A split view under another name starts where its panes are.
  EXPECT_EQ(sidebarSplit("kelto.test.other")->positionOfDivider(0), 380);
  // A saved position outside the limits is brought inside them.
  UserDefaults::standard()->set(std::string("9999"), NSSplitView::defaultsKey("kelto.test.split"));
  EXPECT_EQ(sidebarSplit("kelto.test.split")->positionOfDivider(0), 460);
}

TEST_F(SplitViewTest, DamagedSavedPositionsAreIgnored) {
  for (const std::string text : {"", "abc", "400 x", "-5", "nan", "1e400", "400 500"}) {
    UserDefaults::standard()->set(text, NSSplitView::defaultsKey("kelto.test.split"));
    EXPECT_EQ(sidebarSplit("kelto.test.split")->positionOfDivider(0), 380) << "\"" << text << "\"";
  }
}

}  // namespace
