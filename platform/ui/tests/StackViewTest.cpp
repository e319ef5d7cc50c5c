// The stack view's arrangement: spacing (with its exceptions), where views lie across the stack,
// views that fill it across, and the fill distribution that gives a grown stack's room to its
// least hugging views and takes it back when the stack shrinks.
#include <gtest/gtest.h>

#include "platform/ui/Controls.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using Stack = NSStackView;

class StackViewTest : public uitest::UITest {};

std::shared_ptr<NSView> box(double width, double height) { return NSView::make(CGRect(0, 0, width, height)); }

TEST_F(StackViewTest, CustomSpacingFollowsItsViewAndAlignmentPlacesViewsAcross) {
  auto stack = Stack::make(Stack::Orientation::vertical);
  stack->spacing = 8;
  stack->edgeInsets = {20, 20, 20, 20};
  stack->setFrame(CGRect(0, 0, 300, 300));
  auto a = box(100, 20), b = box(50, 30), c = box(80, 10);
  for (auto& v : {a, b, c}) stack->addArrangedSubview(v);
  stack->setCustomSpacing(4, *a);
  EXPECT_EQ(stack->customSpacingAfterView(*a), 4);
  EXPECT_EQ(stack->customSpacingAfterView(*b), 8);
  // From the top: 20 inset, a, 4, b, 8, c (the stack is not flipped).
  EXPECT_EQ(a->frame().maxY(), 280);
  EXPECT_EQ(b->frame().maxY(), 280 - 20 - 4);
  EXPECT_EQ(c->frame().maxY(), 280 - 20 - 4 - 30 - 8);
  // Across: centred until told, then at the leading or trailing inset.
  EXPECT_EQ(b->frame().minX(), 20 + (260 - 50) / 2);
  stack->alignment = Stack::Alignment::leading;
  stack->layout();
  for (auto& v : {a, b, c}) EXPECT_EQ(v->frame().minX(), 20);
  stack->alignment = Stack::Alignment::trailing;
  stack->layout();
  for (auto& v : {a, b, c}) EXPECT_EQ(v->frame().maxX(), 280);
  // A hidden view takes no room, nor its spacing.
  b->setHidden(true);
  stack->layout();
  EXPECT_EQ(c->frame().maxY(), 280 - 20 - 4);
}

TEST_F(StackViewTest, AFilledColumnGivesItsRoomToTheLeastHuggingViewAndFollowsTheStack) {
  auto stack = Stack::make(Stack::Orientation::vertical);
  stack->alignment = Stack::Alignment::leading;
  stack->distribution = Stack::Distribution::fill;
  stack->spacing = 8;
  stack->edgeInsets = {20, 20, 20, 20};
  auto header = box(200, 16), table = box(440, 220), footer = box(300, 28);
  for (auto& v : {header, table, footer}) stack->addArrangedSubview(v);
  stack->setHuggingPriority(250, *table);
  stack->setFillsAcross(true, *table);
  stack->setFillsAcross(true, *footer);
  EXPECT_EQ(stack->huggingPriority(*table), 250);
  EXPECT_EQ(stack->huggingPriority(*header), 750);

  struct Case {
    double width, height, tableHeight;
  };
  // 40 of insets, 16 + 28 of fixed views, 16 of spacing leave 100 points less than the height;
  // below 320 the table keeps the 220 it was arranged with.
  for (auto c : std::vector<Case>{{480, 420, 320}, {700, 620, 520}, {480, 420, 320}, {480, 200, 220}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    stack->setFrame(CGRect(0, 0, c.width, c.height));
    EXPECT_EQ(table->frame().height(), c.tableHeight);
    EXPECT_EQ(table->frame().width(), c.width - 40);
    EXPECT_EQ(footer->frame().width(), c.width - 40);
    EXPECT_EQ(header->frame().width(), 200);  // not filling across: its own width
    EXPECT_EQ(header->frame().minX(), 20);
    EXPECT_EQ(table->frame().maxY(), c.height - 20 - 16 - 8);
    EXPECT_EQ(footer->frame().maxY(), table->frame().minY() - 8);
  }
}

TEST_F(StackViewTest, AFilledRowStretchesItsSpacerSoTheLastViewSitsAtTheTrailingEdge) {
  auto row = Stack::make(Stack::Orientation::horizontal);
  row->distribution = Stack::Distribution::fill;
  row->spacing = 8;
  auto add = box(56, 22), edit = box(90, 22), spacer = box(0, 0), restore = box(150, 22);
  row->setFrame(CGRect(0, 0, 440, 22));
  for (auto& v : {add, edit, spacer, restore}) row->addArrangedSubview(v);
  // While every view hugs alike none is stretched.
  EXPECT_EQ(add->frame().width(), 56);
  EXPECT_EQ(restore->frame().minX(), 56 + 90 + 0 + 3 * 8);
  row->setHuggingPriority(250, *spacer);
  for (double width : {440.0, 640.0}) {
    row->setFrame(CGRect(0, 0, width, 22));
    EXPECT_EQ(add->frame().minX(), 0);
    EXPECT_EQ(edit->frame().minX(), 64);
    EXPECT_EQ(restore->frame().maxX(), width);
    EXPECT_EQ(spacer->frame().width(), width - 56 - 90 - 150 - 3 * 8);
  }
}

}  // namespace
