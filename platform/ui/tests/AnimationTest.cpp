#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

TEST_F(AnimationTest, TheDrawnAlphaFollowsTheLoopClockWhileTheModelLandsAtOnce) {
  auto view = NSView::make(CGRect(0, 0, 10, 10));
  NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
    ctx.duration = 0.4;
    view->animator()->setAlphaValue(0);
  });
  EXPECT_EQ(view->alphaValue(), 0);
  EXPECT_DOUBLE_EQ(view->presentationAlpha(), 1);
  loop.advance(0.1);
  EXPECT_NEAR(view->presentationAlpha(), 0.75, 0.05);
  loop.advance(0.1);
  EXPECT_NEAR(view->presentationAlpha(), 0.5, 0.05);
  loop.advance(0.2);
  EXPECT_DOUBLE_EQ(view->presentationAlpha(), 0);
}

TEST_F(AnimationTest, WhereTheDrawnAlphaGoesDependsOnHowTheChangeWasMade) {
  // Outside any animation and with actions disabled the drawing changes at once; inside a
  // transaction it fades over the transaction's duration, a nested one with the outermost.
  struct Case {
    const char* name;
    std::function<void(NSView&)> change;
    double drawnAtOnce;
    double drawnHalfway;  // at half of 0.5 s
  };
  const std::vector<Case> cases = {
      {"plain", [](NSView& v) { v.setAlphaValue(0.2); }, 0.2, 0.2},
      {"transaction",
       [](NSView& v) {
         CATransaction::begin();
         CATransaction::setAnimationDuration(0.5);
         v.setAlphaValue(0.2);
         CATransaction::commit();
       },
       1, 0.6},
      {"nested transaction",
       [](NSView& v) {
         CATransaction::begin();
         CATransaction::setAnimationDuration(0.5);
         CATransaction::begin();
         CATransaction::setAnimationDuration(0.1);
         v.setAlphaValue(0.2);
         CATransaction::commit();
         CATransaction::commit();
       },
       1, 0.6},
      {"actions disabled",
       [](NSView& v) {
         CATransaction::begin();
         CATransaction::setDisableActions(true);
         v.setAlphaValue(0.2);
         CATransaction::commit();
       },
       0.2, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = NSView::make(CGRect(0, 0, 10, 10));
    c.change(*view);
    EXPECT_DOUBLE_EQ(view->alphaValue(), 0.2);
    EXPECT_NEAR(view->presentationAlpha(), c.drawnAtOnce, 1e-9);
    loop.advance(0.25);
    EXPECT_NEAR(view->presentationAlpha(), c.drawnHalfway, 0.05);
    loop.advance(0.25);
    EXPECT_NEAR(view->presentationAlpha(), 0.2, 1e-9);
  }
}

TEST_F(AnimationTest, ANewerChangeTakesOverARunningFadeFromWhereItIsDrawn) {
  auto view = NSView::make(CGRect(0, 0, 10, 10));
  auto fade = [&](double to, double seconds) {
    NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
      ctx.duration = seconds;
      view->animator()->setAlphaValue(to);
    });
  };
  fade(0, 1.0);
  loop.advance(0.5);
  const double halfway = view->presentationAlpha();
  EXPECT_NEAR(halfway, 0.5, 0.05);
  // Back up over 0.2 s, starting from what is drawn, not from the model's 0.
  fade(1, 0.2);
  EXPECT_NEAR(view->presentationAlpha(), halfway, 1e-9);
  loop.advance(0.1);
  EXPECT_NEAR(view->presentationAlpha(), (halfway + 1) / 2, 0.05);
  loop.advance(0.1);
  EXPECT_DOUBLE_EQ(view->presentationAlpha(), 1);
  // The first fade's remaining steps do nothing any more.
  loop.advance(1);
  EXPECT_DOUBLE_EQ(view->presentationAlpha(), 1);
  // A plain change stops a fade at once.
  fade(0, 1.0);
  loop.advance(0.3);
  view->setAlphaValue(0.4);
  EXPECT_DOUBLE_EQ(view->presentationAlpha(), 0.4);
  loop.advance(1);
  EXPECT_DOUBLE_EQ(view->presentationAlpha(), 0.4);
}

}  // namespace
