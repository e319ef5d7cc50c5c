#include <gtest/gtest.h>

#include "platform/ui/Backing.h"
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
