#include <gtest/gtest.h>

#include "platform/ui/Animation.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class AnimationTest : public UITest {};

TEST_F(AnimationTest, ChangesLandAtOnceAndTheCompletionWaitsForTheDuration) {
  auto view = NSView::make(CGRect(0, 0, 10, 10));
  bool done = false;
  NSAnimationContext::runAnimationGroup(
      [&](NSAnimationContext& ctx) {
        ctx.duration = 0.3;
        EXPECT_EQ(&NSAnimationContext::currentContext(), &ctx);
        view->animator()->setAlphaValue(0);
        view->animator()->setFrame(CGRect(5, 5, 20, 20));
      },
      [&] { done = true; });
  EXPECT_EQ(view->alphaValue(), 0);
  EXPECT_EQ(view->frame(), CGRect(5, 5, 20, 20));
  loop.advance(0.299);
  EXPECT_FALSE(done);
  loop.advance(0.001);
  EXPECT_TRUE(done);
}

TEST_F(AnimationTest, TransactionsCompleteAfterTheirLongestDurationInnerFirst) {
  std::vector<std::string> order;
  CATransaction::begin();
  CATransaction::setAnimationDuration(0.2);
  CATransaction::setCompletionBlock([&] { order.push_back("outer"); });
  CATransaction::begin();
  CATransaction::setAnimationDuration(0.5);
  CATransaction::setCompletionBlock([&] { order.push_back("inner"); });
  CATransaction::commit();
  EXPECT_TRUE(order.empty());  // nested: waits for the outermost commit
  CATransaction::commit();
  loop.advance(0.49);
  EXPECT_TRUE(order.empty());
  loop.advance(0.01);
  EXPECT_EQ(order, (std::vector<std::string>{"inner", "outer"}));

  // With actions disabled nothing animates, so the completion comes on the next turn.
  bool quick = false;
  CATransaction::begin();
  CATransaction::setDisableActions(true);
  CATransaction::setCompletionBlock([&] { quick = true; });
  CATransaction::commit();
  loop.runUntilIdle();
  EXPECT_TRUE(quick);
}

}  // namespace
