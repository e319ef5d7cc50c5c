#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QRect>
#include <QWidget>
#include <optional>

#include "platform/ui/Animation.h"
#include "platform/ui/Backing.h"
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

struct CurveCase {
  CAMediaTimingFunction::Name name;
  double t, progress;
};

TEST(TimingFunctionTest, NamedCurvesMapTimeToTheirProgress) {
  using N = CAMediaTimingFunction::Name;
  // Reference values of these Bézier curves.
  const CurveCase cases[] = {
      {N::linear, 0.3, 0.3},           {N::easeIn, 0.5, 0.3154},       {N::easeOut, 0.5, 0.6846},
      {N::easeInEaseOut, 0.5, 0.5},    {N::easeInEaseOut, 0.25, 0.1292}, {N::defaultTiming, 0.5, 0.8024},
      {N::easeIn, 0, 0},               {N::easeOut, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.name)) + " at " + std::to_string(c.t));
    EXPECT_NEAR(CAMediaTimingFunction::named(c.name).progress(c.t), c.progress, 0.002);
  }
  // Out of range times stay at the ends; a control point beyond 0…1 in x is held inside.
  EXPECT_EQ(CAMediaTimingFunction::named(N::easeIn).progress(-1), 0);
  EXPECT_EQ(CAMediaTimingFunction::named(N::easeIn).progress(2), 1);
  EXPECT_EQ(CAMediaTimingFunction(-3, 0, 9, 1), CAMediaTimingFunction(0, 0, 1, 1));
}

TEST_F(AnimationTest, AnEasedFadeIsDrawnAlongItsCurve) {
  using N = CAMediaTimingFunction::Name;
  struct Case {
    std::optional<CAMediaTimingFunction> timing;
    double alphaHalfway;
  };
  // From 1 to 0: what is drawn halfway through is 1 minus the curve's progress there.
  const Case cases[] = {{std::nullopt, 0.5},
                        {CAMediaTimingFunction::named(N::easeIn), 1 - 0.3154},
                        {CAMediaTimingFunction::named(N::easeOut), 1 - 0.6846}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alphaHalfway);
    auto view = NSView::make(CGRect(0, 0, 10, 10));
    NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
      ctx.duration = 0.4;
      ctx.timingFunction = c.timing;
      view->animator()->setAlphaValue(0);
    });
    loop.advance(0.201);  // just past the step drawn halfway
    EXPECT_NEAR(view->presentationAlpha(), c.alphaHalfway, 0.01);
    loop.advance(0.2);
    EXPECT_EQ(view->presentationAlpha(), 0);
  }
  // A transaction's own timing.
  auto view = NSView::make(CGRect(0, 0, 10, 10));
  CATransaction::begin();
  CATransaction::setAnimationDuration(0.4);
  CATransaction::setAnimationTimingFunction(CAMediaTimingFunction::named(N::easeOut));
  view->setAlphaValue(0);
  CATransaction::commit();
  loop.advance(0.201);  // just past the step drawn halfway
  EXPECT_NEAR(view->presentationAlpha(), 1 - 0.6846, 0.01);
}

TEST_F(AnimationTest, AFrameChangedInAnAnimationIsDrawnMovingWhileTheModelLandsAtOnce) {
  auto w = window(CGRect(100, 100, 400, 300));
  auto view = NSView::make(CGRect(0, 0, 100, 50));
  w->contentView()->addSubview(view);
  NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
    ctx.duration = 0.4;
    view->animator()->setFrame(CGRect(200, 100, 140, 90));
  });
  EXPECT_EQ(view->frame(), CGRect(200, 100, 140, 90));
  EXPECT_EQ(view->hitTest(CGPoint{210, 110}), view) << "hit testing follows the model";
  EXPECT_EQ(view->presentationFrame(), CGRect(0, 0, 100, 50));
  loop.advance(0.201);  // just past the step drawn halfway
  const CGRect mid = view->presentationFrame();
  EXPECT_NEAR(mid.minX(), 100, 1);
  EXPECT_NEAR(mid.minY(), 50, 1);
  EXPECT_NEAR(mid.width(), 120, 1);
  EXPECT_NEAR(mid.height(), 70, 1);
  // The widget is where the drawn frame is, measured from the top of the content area.
  const double contentHeight = w->contentView()->frame().height();
  const QRect g = view->backing().widget->geometry();
  EXPECT_NEAR(g.x(), 100, 1);
  EXPECT_NEAR(g.y(), contentHeight - 120, 1);
  EXPECT_NEAR(g.width(), 120, 1);
  loop.advance(0.2);
  EXPECT_EQ(view->presentationFrame(), view->frame());
  EXPECT_EQ(view->backing().widget->geometry(), QRect(200, int(contentHeight - 190), 140, 90));

  // Outside an animation the drawing moves at once, and a newer change ends a running one.
  view->setFrame(CGRect(0, 0, 10, 10));
  EXPECT_EQ(view->presentationFrame(), CGRect(0, 0, 10, 10));
  NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
    ctx.duration = 0.4;
    view->setFrame(CGRect(100, 0, 10, 10));
  });
  loop.advance(0.1);
  view->setFrame(CGRect(5, 5, 10, 10));
  loop.advance(0.4);
  EXPECT_EQ(view->presentationFrame(), CGRect(5, 5, 10, 10));
}

TEST_F(AnimationTest, AWindowsAlphaIsDrawnOverTheDurationOfItsFade) {
  auto w = window(CGRect(100, 100, 200, 100));
  NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
    ctx.duration = 0.4;
    w->setAlphaValue(0);
  });
  EXPECT_EQ(w->alphaValue(), 0);
  EXPECT_EQ(w->presentationAlpha(), 1);
  loop.advance(0.201);  // just past the step drawn halfway
  EXPECT_NEAR(w->presentationAlpha(), 0.5, 0.01);
  loop.advance(0.2);
  EXPECT_EQ(w->presentationAlpha(), 0);
  w->setAlphaValue(1);  // outside an animation: at once
  EXPECT_EQ(w->presentationAlpha(), 1);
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
