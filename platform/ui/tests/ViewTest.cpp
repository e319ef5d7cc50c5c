#include <gtest/gtest.h>

#include <QWidget>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::Recorder;
using uitest::UITest;

class ViewTest : public UITest {};

TEST_F(ViewTest, HitTestingAndConversionHonourFlippedViews) {
  auto w = window(CGRect(0, 0, 400, 300));
  auto content = w->contentView();
  double h = content->frame().height();
  auto flipped = NSView::make(CGRect(100, 100, 200, 100));
  flipped->setFlipped(true);
  auto child = NSView::make(CGRect(10, 10, 50, 20));  // 10 from the flipped parent's top
  flipped->addSubview(child);
  content->addSubview(flipped);

  // In window coordinates the child's lower-left corner is 10 + 20 below the parent's top.
  EXPECT_EQ(child->convertPointToView({0, 0}, nullptr), (CGPoint{110, 200 - 30}));
  EXPECT_EQ(child->convertPointFromView({110, 170}, nullptr), (CGPoint{0, 0}));
  EXPECT_EQ(child->convertPointToView({0, 0}, flipped.get()), (CGPoint{10, 30}));
  EXPECT_EQ(content->hitTest({115, 175}), child);
  EXPECT_EQ(content->hitTest({115, 110}), flipped);
  EXPECT_EQ(content->hitTest({5, 5}), content);
  EXPECT_EQ(content->hitTest({500, 5}), nullptr);
  child->setHidden(true);
  EXPECT_EQ(content->hitTest({115, 175}), flipped);

  // The Qt widget sits where the model says: top-left based inside the content.
  QRect g = child->backing().widget->geometry();
  EXPECT_EQ(g, QRect(10, 10, 50, 20));
  EXPECT_EQ(flipped->backing().widget->geometry(), QRect(100, int(h) - 200, 200, 100));
}

TEST_F(ViewTest, FirstResponderAndKeyViewLoop) {
  auto w = window(CGRect(0, 0, 400, 300));
  auto a = Recorder::make(CGRect(0, 0, 10, 10));
  auto b = Recorder::make(CGRect(20, 0, 10, 10));
  auto plain = NSView::make(CGRect(40, 0, 10, 10));  // does not take the keys
  auto c = Recorder::make(CGRect(60, 0, 10, 10));
  for (auto& v : std::vector<std::shared_ptr<NSView>>{a, b, plain, c}) w->contentView()->addSubview(v);
  a->setNextKeyView(b);
  b->setNextKeyView(plain);
  plain->setNextKeyView(c);
  c->setNextKeyView(a);
  w->setInitialFirstResponder(a);
  w->makeKeyAndOrderFront();
  w->selectNextKeyView();
  EXPECT_EQ(w->firstResponder(), a);
  w->selectNextKeyView();
  EXPECT_EQ(w->firstResponder(), b);
  w->selectNextKeyView();
  EXPECT_EQ(w->firstResponder(), c);  // skips the view that takes no keys
  w->selectNextKeyView();
  EXPECT_EQ(w->firstResponder(), a);
  w->selectPreviousKeyView();
  EXPECT_EQ(w->firstResponder(), c);
  b->setHidden(true);
  w->selectNextKeyView();
  w->selectNextKeyView();
  EXPECT_EQ(w->firstResponder(), c);  // a, then past the hidden b
  // Removing the first responder from the window gives the keys back to the window.
  c->removeFromSuperview();
  EXPECT_EQ(w->firstResponder(), w);
  EXPECT_FALSE(w->makeFirstResponder(plain));
  EXPECT_EQ(w->firstResponder(), w);
}

// A view that takes the keys and passes them on, as a focusable custom view does.
std::shared_ptr<NSView> keyView(CGRect frame) {
  auto v = NSView::make(frame);
  v->setAcceptsFirstResponder(true);
  return v;
}

TEST_F(ViewTest, TheRecalculatedKeyViewLoopFollowsReadingOrder) {
  auto w = window(CGRect(0, 0, 400, 300));
  auto content = w->contentView();
  double top = content->frame().height();
  // Two rows, added out of order; one view inside a plain container; one hidden; one plain.
  auto rowTwoRight = keyView(CGRect(200, top - 100, 50, 20));
  auto rowOneRight = keyView(CGRect(200, top - 40, 50, 20));
  auto rowTwoLeft = keyView(CGRect(20, top - 100, 50, 20));
  auto box = NSView::make(CGRect(10, top - 50, 100, 40));
  auto rowOneLeft = keyView(CGRect(10, 10, 50, 20));  // inside the box
  box->addSubview(rowOneLeft);
  auto hidden = keyView(CGRect(100, top - 40, 50, 20));
  hidden->setHidden(true);
  auto plain = NSView::make(CGRect(300, top - 40, 50, 20));
  for (auto& v : std::vector<std::shared_ptr<NSView>>{rowTwoRight, rowOneRight, rowTwoLeft, box, hidden, plain})
    content->addSubview(v);

  w->recalculateKeyViewLoop();
  const std::vector<std::shared_ptr<NSView>> order{rowOneLeft, rowOneRight, rowTwoLeft, rowTwoRight};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i]->nextKeyView(), order[(i + 1) % order.size()]) << i;
    EXPECT_EQ(order[(i + 1) % order.size()]->previousKeyView(), order[i]) << i;
  }
  EXPECT_FALSE(hidden->nextKeyView());
  EXPECT_FALSE(plain->nextKeyView());
  // The toolkit's own Tab goes the same way: the next widget of its focus chain that Tab stops
  // at is the next view of the loop.
  auto nextTabStop = [](QWidget* from) {
    for (QWidget* n = from->nextInFocusChain(); n && n != from; n = n->nextInFocusChain())
      if ((n->focusPolicy() & Qt::TabFocus) && !n->isHidden()) return n;
    return static_cast<QWidget*>(nullptr);
  };
  for (size_t i = 0; i + 1 < order.size(); ++i)
    EXPECT_EQ(nextTabStop(order[i]->backing().widget), order[i + 1]->backing().widget.data()) << i;

  // With no view taking the keys, Tab starts at the first of the loop.
  w->makeKeyAndOrderFront();
  w->selectNextKeyView();
  EXPECT_EQ(w->firstResponder(), rowOneLeft);
}

TEST_F(ViewTest, TabAndShiftTabMoveAlongTheLoopThatFollowsTheWindowsViews) {
  auto w = window(CGRect(0, 0, 400, 300));
  w->autorecalculatesKeyViewLoop = true;
  auto content = w->contentView();
  double top = content->frame().height();
  auto first = keyView(CGRect(10, top - 40, 50, 20));
  auto field = NSTextField::make("yazı");
  field->setFrame(CGRect(100, top - 44, 120, 24));  // its top edge level with the first view's
  auto last = keyView(CGRect(10, top - 120, 50, 20));
  for (auto& v : std::vector<std::shared_ptr<NSView>>{last, field, first}) content->addSubview(v);
  w->makeKeyAndOrderFront();
  w->makeFirstResponder(first);
  NSApplication::shared().pump();

  // Tab on a view goes through the responder chain to the window; Tab in the text field too,
  // not along the toolkit's own focus chain.
  driver.pressKey(48);
  EXPECT_EQ(w->firstResponder(), field);
  EXPECT_EQ(w->backing().widget->focusWidget(), field->backing().widget.data());
  driver.pressKey(48);
  EXPECT_EQ(w->firstResponder(), last);
  driver.pressKey(48);
  EXPECT_EQ(w->firstResponder(), first);  // round again
  driver.pressKey(48, NSEventModifierFlag::shift);
  EXPECT_EQ(w->firstResponder(), last);

  // A click the toolkit handled itself put its focus in the field while the window still had
  // the first view as first responder: Tab goes on from the field.
  w->makeFirstResponder(first);
  field->backing().widget->setFocus(Qt::MouseFocusReason);
  driver.pressKey(48);
  EXPECT_EQ(w->firstResponder(), last);

  // A view added later takes its place in reading order at the next Tab.
  auto middle = keyView(CGRect(10, top - 80, 50, 20));
  content->addSubview(middle);
  driver.pressKey(48, NSEventModifierFlag::shift);
  EXPECT_EQ(w->firstResponder(), middle);
  // Tab with Control is not a move.
  driver.pressKey(48, NSEventModifierFlag::control);
  EXPECT_EQ(w->firstResponder(), middle);
}

TEST_F(ViewTest, EventsClimbTheResponderChainToTheWindow) {
  auto w = window(CGRect(0, 0, 300, 200));
  auto outer = Recorder::make(CGRect(0, 0, 200, 150));
  auto inner = NSView::make(CGRect(10, 10, 50, 50));  // passes everything on
  outer->addSubview(inner);
  w->contentView()->addSubview(outer);
  w->makeKeyAndOrderFront();
  driver.click(*inner, {5, 5});
  ASSERT_FALSE(outer->events.empty());
  EXPECT_EQ(outer->events[0].type, NSEventType::leftMouseDown);
}

TEST_F(ViewTest, SubviewsMoveBetweenParentsAndRefuseCycles) {
  auto a = NSView::make(CGRect(0, 0, 100, 100));
  auto b = NSView::make(CGRect(0, 0, 50, 50));
  auto c = NSView::make(CGRect(0, 0, 10, 10));
  a->addSubview(b);
  b->addSubview(c);
  c->addSubview(a);  // would make a cycle
  EXPECT_EQ(a->superview(), nullptr);
  a->addSubview(c);  // moves c
  EXPECT_TRUE(b->subviews().empty());
  EXPECT_EQ(c->superview(), a);
  // A view that outlives its parent keeps a working widget.
  a.reset();
  EXPECT_TRUE(c->backing().widget);
  auto w = window(CGRect(0, 0, 100, 100));
  w->contentView()->addSubview(c);
  EXPECT_EQ(c->window(), w);
}

}  // namespace
