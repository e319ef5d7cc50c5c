#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <cmath>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Backing.h"
#include "platform/ui/EventInjection.h"
#include "platform/ui/Menu.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class WindowServerTest : public UITest {};

std::vector<int> numbers(std::initializer_list<std::shared_ptr<NSWindow>> ws) {
  std::vector<int> out;
  for (auto& w : ws) out.push_back(w->windowNumber());
  return out;
}

TEST_F(WindowServerTest, OrderingStaysWithinLevels) {
  auto a = window(CGRect(0, 0, 100, 100));
  auto b = window(CGRect(0, 0, 100, 100));
  auto floating = window(CGRect(0, 0, 100, 100));
  floating->setLevel(NSWindowLevels::floating);
  floating->orderFront();
  a->orderFront();
  b->orderFront();
  EXPECT_EQ(NSWindow::windowNumbers(), numbers({floating, b, a}));

  // Bringing a normal window forward never lifts it over a floating one.
  a->orderFront();
  EXPECT_EQ(NSWindow::windowNumbers(), numbers({floating, a, b}));
  // Sending the floating window back keeps it above every normal window.
  floating->orderBack();
  EXPECT_EQ(NSWindow::windowNumbers(), numbers({floating, a, b}));
  // Ordering relative to a window of another level means the front of its own level.
  b->orderWindow(NSWindowOrderingMode::above, floating->windowNumber());
  EXPECT_EQ(NSWindow::windowNumbers(), numbers({floating, b, a}));
  // Relative to a window of the same level: right below it.
  b->orderWindow(NSWindowOrderingMode::below, a->windowNumber());
  EXPECT_EQ(NSWindow::windowNumbers(), numbers({floating, a, b}));
  // Lowering the floating window's level puts it at the front of the normal level.
  floating->setLevel(NSWindowLevels::normal);
  EXPECT_EQ(NSWindow::windowNumbers(), numbers({floating, a, b}));
  b->orderOut();
  EXPECT_EQ(NSWindow::windowNumbers(), numbers({floating, a}));
  EXPECT_EQ(NSWindow::windowWithNumber(b->windowNumber()), b);
}

TEST_F(WindowServerTest, KeyAndMainWindowRules) {
  auto doc = window(CGRect(0, 0, 300, 300));
  auto other = window(CGRect(400, 0, 300, 300));
  auto panel = NSPanel::make(CGRect(0, 0, 100, 100), NSWindowStyle::titled | NSWindowStyle::utilityWindow);
  auto borderless = window(CGRect(0, 0, 50, 50), NSWindowStyle::borderless);
  auto& app = NSApplication::shared();

  doc->makeKeyAndOrderFront();
  EXPECT_EQ(app.keyWindow(), doc);
  EXPECT_EQ(app.mainWindow(), doc);

  // A panel takes the keys but never becomes main.
  panel->makeKeyAndOrderFront();
  EXPECT_EQ(app.keyWindow(), panel);
  EXPECT_EQ(app.mainWindow(), doc);

  // A borderless window is shown but takes neither.
  borderless->makeKeyAndOrderFront();
  EXPECT_TRUE(borderless->isVisible());
  EXPECT_EQ(app.keyWindow(), panel);

  other->makeKeyAndOrderFront();
  EXPECT_EQ(app.keyWindow(), other);
  EXPECT_EQ(app.mainWindow(), other);

  // When the key and main window leaves, the frontmost document window that remains takes
  // both.
  other->orderOut();
  EXPECT_EQ(app.mainWindow(), doc);
  EXPECT_EQ(app.keyWindow(), doc);

  // Miniaturizing hands key and main on; an ordered-out window cannot be made key.
  auto third = window(CGRect(0, 0, 100, 100));
  third->orderFront();
  doc->miniaturize();
  EXPECT_TRUE(doc->isMiniaturized());
  EXPECT_EQ(app.mainWindow(), third);
  other->makeKeyWindow();
  EXPECT_NE(app.keyWindow(), other);
  doc->deminiaturize();
  EXPECT_EQ(app.keyWindow(), doc);
}

TEST_F(WindowServerTest, KeyChangesAreAnnouncedInOrder) {
  auto a = window(CGRect(0, 0, 100, 100));
  auto b = window(CGRect(0, 0, 100, 100));
  std::vector<std::string> log;
  auto& center = notify::NotificationCenter::defaultCenter();
  auto token = center.addObserver(std::nullopt, nullptr, nullptr, [&](const notify::Notification& n) {
    if (n.name.find("Key") == std::string::npos) return;
    log.push_back(n.name + (n.object == a.get() ? " a" : n.object == b.get() ? " b" : " ?"));
  });
  a->makeKeyAndOrderFront();
  b->makeKeyAndOrderFront();
  center.removeObserver(token);
  EXPECT_EQ(log, (std::vector<std::string>{"NSWindowDidBecomeKeyNotification a",
                                           "NSWindowDidResignKeyNotification a",
                                           "NSWindowDidBecomeKeyNotification b"}));
}

struct OcclusionCase {
  const char* name;
  CGRect back;
  std::vector<CGRect> front;
  bool backVisible;
};
void PrintTo(const OcclusionCase& c, std::ostream* out) { *out << c.name; }

class OcclusionTest : public UITest, public ::testing::WithParamInterface<OcclusionCase> {};

TEST_P(OcclusionTest, BackWindowVisibility) {
  const auto& c = GetParam();
  auto back = window(c.back);
  back->orderFront();
  std::vector<std::shared_ptr<NSWindow>> front;
  for (auto& r : c.front) {
    front.push_back(window(r));
    front.back()->orderFront();
  }
  EXPECT_EQ(back->occlusionStateVisible(), c.backVisible);
  // Taking the covering windows away always uncovers a window on screen.
  for (auto& w : front) w->orderOut();
  EXPECT_EQ(back->occlusionStateVisible(), !c.back.intersection(CGRect(0, 0, 1920, 1080)).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, OcclusionTest,
    ::testing::Values(
        OcclusionCase{"Uncovered", CGRect(0, 0, 200, 200), {}, true},
        OcclusionCase{"CoveredByLarger", CGRect(10, 10, 100, 100), {CGRect(0, 0, 200, 200)}, false},
        OcclusionCase{"CoveredExactly", CGRect(10, 10, 100, 100), {CGRect(10, 10, 100, 100)}, false},
        OcclusionCase{"PartlyCovered", CGRect(0, 0, 200, 200), {CGRect(0, 0, 199, 200)}, true},
        OcclusionCase{"CoveredByTwoTogether", CGRect(0, 0, 200, 200),
                      {CGRect(0, 0, 100, 200), CGRect(100, 0, 100, 200)}, false},
        OcclusionCase{"TwoLeaveAGap", CGRect(0, 0, 200, 200),
                      {CGRect(0, 0, 100, 200), CGRect(101, 0, 100, 200)}, true},
        OcclusionCase{"CoveredOnScreenOffScreenElsewhere", CGRect(-100, 0, 200, 200),
                      {CGRect(0, 0, 100, 200)}, false},
        OcclusionCase{"OffEveryScreen", CGRect(3000, 3000, 100, 100), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowServerTest, OcclusionFollowsMiniaturizeAndTellsTheDelegate) {
  struct Delegate : NSWindowDelegate {
    int changes = 0;
    void windowDidChangeOcclusionState(NSWindow&) override { ++changes; }
  };
  auto d = std::make_shared<Delegate>();
  auto w = window(CGRect(0, 0, 100, 100));
  w->setDelegate(d);
  w->orderFront();
  EXPECT_TRUE(w->occlusionStateVisible());
  w->miniaturize();
  EXPECT_FALSE(w->occlusionStateVisible());
  w->deminiaturize();
  EXPECT_TRUE(w->occlusionStateVisible());
  EXPECT_EQ(d->changes, 3);
  // A screen change that leaves the window off every screen makes it invisible.
  NSScreen::setScreensForTesting({uitest::screen(2000, 0, 800, 600, 2)});
  EXPECT_FALSE(w->occlusionStateVisible());
}

TEST_F(WindowServerTest, AWindowHearsOfABackingScaleChangeOnlyWhenItsScaleChanges) {
  auto one = uitest::screen(0, 0, 1000, 800, 1);
  one.backingScaleFactor = 1;
  auto two = uitest::screen(1000, 0, 1000, 800, 2);
  NSScreen::setScreensForTesting({one, two});
  auto w = window(CGRect(100, 100, 200, 100));
  int notices = 0;
  std::optional<double> oldScale;
  auto token = notify::NotificationCenter::defaultCenter().addObserver(
      NSWindowDidChangeBackingPropertiesNotification, w.get(), nullptr, [&](const notify::Notification& n) {
        ++notices;
        oldScale.reset();
        if (auto it = n.userInfo.find(NSBackingPropertyOldScaleFactorKey); it != n.userInfo.end())
          if (auto* v = std::get_if<double>(&it->second)) oldScale = *v;
      });
  w->orderFront();
  EXPECT_EQ(notices, 0) << "first shown: nothing changed";
  w->setFrame(CGRect(150, 100, 200, 100), false);
  EXPECT_EQ(notices, 0) << "moved on the same screen";
  w->setFrame(CGRect(1200, 100, 200, 100), false);
  EXPECT_EQ(notices, 1) << "moved to the screen of scale 2";
  EXPECT_EQ(w->backingScaleFactor(), 2);
  EXPECT_EQ(oldScale, std::optional<double>(1)) << "the notice names the scale before";
  two.backingScaleFactor = 3;
  NSScreen::setScreensForTesting({one, two});
  EXPECT_EQ(notices, 2) << "its screen was rescaled";
  EXPECT_EQ(oldScale, std::optional<double>(2));
  NSScreen::setScreensForTesting({one, two});
  EXPECT_EQ(notices, 2) << "the same screens again";
  notify::NotificationCenter::defaultCenter().removeObserver(token);
}

// A person dragging the window's frame: the window system resizes the widget. The end of the
// drag is announced once the size has stood still; the program's own resizes (and the window
// system's late answers to them) and full screen are no such drag.
TEST_F(WindowServerTest, AResizeByTheWindowSystemEndsOnceTheSizeStandsStill) {
  auto w = window(CGRect(100, 100, 400, 300));
  w->makeKeyAndOrderFront();
  loop.runUntilIdle();
  int ends = 0;
  auto token = notify::NotificationCenter::defaultCenter().addObserver(
      NSWindowDidEndLiveResizeNotification, w.get(), nullptr, [&](const notify::Notification&) { ++ends; });
  inject::resizeByWindowSystem(*w, {500, 300});
  EXPECT_EQ(w->frame().size.width, 500);
  loop.advance(0.2);
  inject::resizeByWindowSystem(*w, {520, 340});
  loop.advance(0.2);
  EXPECT_EQ(ends, 0) << "still being dragged";
  loop.advance(NSWindow::liveResizeQuietSeconds);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(w->frame().size, (CGSize{520, 340}));
  // The program's own resizes, and the window system answering them late, the older first.
  w->setFrame(CGRect(100, 100, 300, 200), false);
  w->setFrame(CGRect(100, 100, 640, 480), false);
  inject::resizeByWindowSystem(*w, {300, 200});
  inject::resizeByWindowSystem(*w, {640, 480});
  loop.advance(1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(w->frame().size, (CGSize{640, 480}));
  // The window system sizing a full-screen window.
  w->toggleFullScreen();
  loop.runUntilIdle();
  inject::resizeByWindowSystem(*w, {1000, 700});
  loop.advance(1);
  EXPECT_EQ(ends, 1);
  notify::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(WindowServerTest, SheetsTakeTheKeysAndQueue) {
  auto parent = window(CGRect(100, 100, 600, 400));
  parent->makeKeyAndOrderFront();
  auto first = window(CGRect(0, 0, 300, 100));
  auto second = window(CGRect(0, 0, 200, 100));
  std::vector<std::string> results;
  parent->beginSheet(first, [&](NSModalResponse r) { results.push_back("first " + std::to_string(r)); });
  parent->beginSheet(second, [&](NSModalResponse r) { results.push_back("second " + std::to_string(r)); });

  EXPECT_EQ(parent->attachedSheet(), first);
  EXPECT_EQ(first->sheetParent(), parent);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(second->isVisible());  // waits for the first
  EXPECT_EQ(NSApplication::shared().keyWindow(), first);
  // Asking for the parent to be key gives the keys to its sheet.
  parent->makeKeyWindow();
  EXPECT_EQ(NSApplication::shared().keyWindow(), first);
  // The sheet hangs from the top of the parent's content, centred.
  CGRect content = parent->contentRectForFrameRect(parent->frame());
  EXPECT_EQ(first->frame().maxY(), content.maxY());
  EXPECT_EQ(first->frame().midX(), content.midX());

  parent->endSheet(first, NSModalResponseOK);
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(parent->attachedSheet(), second);
  EXPECT_EQ(NSApplication::shared().keyWindow(), second);
  parent->endSheet(second, NSModalResponseCancel);
  EXPECT_EQ(NSApplication::shared().keyWindow(), parent);
  EXPECT_EQ(results, (std::vector<std::string>{"first 1", "second 0"}));
  // Ending a sheet that is not attached does nothing.
  parent->endSheet(first, NSModalResponseOK);
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(WindowServerTest, FullScreenAnnouncesWillThenDidOnALaterTurn) {
  auto w = window(CGRect(100, 100, 400, 300));
  w->makeKeyAndOrderFront();
  std::vector<std::string> log;
  auto& center = notify::NotificationCenter::defaultCenter();
  auto token = center.addObserver(std::nullopt, w.get(), nullptr, [&](const notify::Notification& n) {
    if (n.name.find("FullScreen") != std::string::npos) log.push_back(n.name);
  });
  w->toggleFullScreen();
  EXPECT_EQ(log, std::vector<std::string>{"NSWindowWillEnterFullScreenNotification"});
  EXPECT_TRUE(w->styleMask() & NSWindowStyle::fullScreen);
  EXPECT_EQ(w->frame(), CGRect(0, 0, 1920, 1080));
  w->toggleFullScreen();  // ignored while the transition runs
  loop.runUntilIdle();
  EXPECT_EQ(log.back(), "NSWindowDidEnterFullScreenNotification");
  w->toggleFullScreen();
  loop.runUntilIdle();
  EXPECT_EQ(w->frame(), CGRect(100, 100, 400, 300));
  EXPECT_EQ(log.back(), "NSWindowDidExitFullScreenNotification");
  center.removeObserver(token);

  // A window that cannot resize fails to enter, and says so only to its delegate.
  struct Delegate : NSWindowDelegate {
    int failed = 0;
    void windowDidFailToEnterFullScreen(NSWindow&) override { ++failed; }
  };
  auto d = std::make_shared<Delegate>();
  auto fixed = window(CGRect(0, 0, 100, 100), NSWindowStyle::titled);
  fixed->setDelegate(d);
  fixed->orderFront();
  fixed->toggleFullScreen();
  EXPECT_EQ(d->failed, 1);
  EXPECT_FALSE(fixed->styleMask() & NSWindowStyle::fullScreen);

  // The collection behaviour decides for a resizable window: primary, or saying nothing of full
  // screen, enters; auxiliary or none fails.
  struct Case {
    NSWindowCollectionBehavior behavior;
    bool enters;
  } cases[] = {
      {NSWindowCollection::defaultBehavior, true},
      {NSWindowCollection::managed | NSWindowCollection::participatesInCycle, true},
      {NSWindowCollection::fullScreenPrimary, true},
      {NSWindowCollection::fullScreenPrimary | NSWindowCollection::fullScreenAuxiliary, true},
      {NSWindowCollection::fullScreenAuxiliary, false},
      {NSWindowCollection::moveToActiveSpace | NSWindowCollection::fullScreenAuxiliary, false},
      {NSWindowCollection::fullScreenNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior);
    auto r = window(CGRect(0, 0, 200, 100));
    r->setDelegate(d);
    r->setCollectionBehavior(c.behavior);
    EXPECT_EQ(r->collectionBehavior(), c.behavior);
    r->orderFront();
    const int failedBefore = d->failed;
    r->toggleFullScreen();
    EXPECT_EQ(bool(r->styleMask() & NSWindowStyle::fullScreen), c.enters);
    EXPECT_EQ(d->failed, failedBefore + (c.enters ? 0 : 1));
    loop.runUntilIdle();
    r->orderOut();
  }
}

TEST_F(WindowServerTest, ADragOfTheFrameIsALiveResizeUntilTheButtonIsLetGo) {
  struct Delegate : NSWindowDelegate {
    std::vector<std::string> log;
    void windowWillStartLiveResize(NSWindow& w) override { log.push_back(w.inLiveResize() ? "will live" : "will"); }
    void windowDidEndLiveResize(NSWindow& w) override { log.push_back(w.inLiveResize() ? "did live" : "did"); }
  };
  auto d = std::make_shared<Delegate>();
  auto w = window(CGRect(100, 100, 400, 300));
  w->setDelegate(d);
  w->orderFront();
  ui::NSApplication::shared().pump();
  std::vector<std::string> posted;
  auto& center = notify::NotificationCenter::defaultCenter();
  auto token = center.addObserver(std::nullopt, w.get(), nullptr, [&](const notify::Notification& n) {
    if (n.name.find("LiveResize") != std::string::npos) posted.push_back(n.name);
  });
  auto content = w->contentView();

  // A size the program sets is not live.
  w->setFrame(CGRect(100, 100, 420, 300));
  loop.advance(0.3);
  EXPECT_FALSE(w->inLiveResize());
  EXPECT_TRUE(d->log.empty());
  // A size the host gives with no button held (the manager's own keyboard resize or a maximize)
  // is a person's resize too: live until its size has stood still.
  driver.resizeFromHost(*w, {430, 310});
  EXPECT_TRUE(w->inLiveResize());
  loop.advance(0.1);
  EXPECT_TRUE(w->inLiveResize());
  loop.advance(0.2);
  EXPECT_FALSE(w->inLiveResize());
  EXPECT_EQ(d->log, (std::vector<std::string>{"will live", "did"}));
  d->log.clear();
  posted.clear();

  // The person holds the button on the frame and drags: live from the first new size on, once.
  driver.pressMouse(*content, {5, 5});
  EXPECT_EQ(NSEvent::pressedMouseButtons(), 1u);
  driver.resizeFromHost(*w, {460, 330});
  EXPECT_TRUE(w->inLiveResize());
  driver.resizeFromHost(*w, {480, 340});
  loop.advance(0.5);
  EXPECT_TRUE(w->inLiveResize()) << "the button is still held";
  EXPECT_EQ(d->log, std::vector<std::string>{"will live"});
  driver.releaseMouse(*content, {5, 5});
  EXPECT_EQ(NSEvent::pressedMouseButtons(), 0u);
  loop.advance(0.1);
  EXPECT_FALSE(w->inLiveResize());
  EXPECT_EQ(d->log, (std::vector<std::string>{"will live", "did"}));
  EXPECT_EQ(posted, (std::vector<std::string>{NSWindowWillStartLiveResizeNotification, NSWindowDidEndLiveResizeNotification}));
  EXPECT_EQ(w->frame().size, (CGSize{480, 340}));
  center.removeObserver(token);
}

TEST_F(WindowServerTest, AWindowWhoseTitleBarShowsNothingHasNoHostFrame) {
  using namespace NSWindowStyle;
  struct Case {
    NSWindowStyleMask style;
    bool titleHidden, transparent, buttonsHidden;
    bool framed;
  } cases[] = {
      {titled | closable, false, false, false, true},
      {titled | fullSizeContentView, true, true, true, false},
      // Something of the title bar still shows: the close button, the title, the bar itself, or
      // a content below the bar.
      {titled | closable | fullSizeContentView, true, true, false, true},
      {titled | fullSizeContentView, false, true, true, true},
      {titled | fullSizeContentView, true, false, true, true},
      {titled, true, true, true, true},
      // No title bar at all.
      {borderless, false, false, false, false},
      {nonactivatingPanel, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.style) + (c.titleHidden ? " hidden" : "") + (c.transparent ? " clear" : "") +
                 (c.buttonsHidden ? " buttonless" : ""));
    auto w = window(CGRect(100, 100, 300, 200), c.style);
    w->orderFront();
    if (c.titleHidden) w->setTitleVisibility(NSWindowTitleVisibility::hidden);
    if (c.transparent) w->setTitlebarAppearsTransparent(true);
    if (c.buttonsHidden)
      for (auto b : {NSWindowButton::closeButton, NSWindowButton::miniaturizeButton, NSWindowButton::zoomButton})
        w->setStandardWindowButtonHidden(b, true);
    EXPECT_EQ(w->hasHostFrame(), c.framed);
    QWidget* widget = w->backing().widget;
    EXPECT_EQ(bool(widget->windowFlags() & Qt::FramelessWindowHint), !c.framed);
    // Changed while on screen, it stays there, where it was.
    EXPECT_TRUE(widget->isVisible());
    EXPECT_EQ(w->frame(), CGRect(100, 100, 300, 200));
    w->orderOut();
  }
  // A level set while on screen: the host keeps it above the others and on the screen.
  auto raised = window(CGRect(100, 100, 300, 200));
  raised->orderFront();
  raised->setLevel(NSWindowLevels::floating);
  QWidget* widget = raised->backing().widget;
  EXPECT_TRUE(widget->isVisible());
  EXPECT_TRUE(widget->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(widget->windowFlags() & Qt::FramelessWindowHint);
  raised->setLevel(NSWindowLevels::normal);
  EXPECT_TRUE(widget->isVisible());
  EXPECT_FALSE(widget->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(WindowServerTest, ZoomTogglesBetweenVisibleFrameAndUserFrame) {
  auto w = window(CGRect(100, 100, 400, 300));
  w->orderFront();
  w->zoom();
  EXPECT_EQ(w->frame(), CGRect(0, 0, 1920, 1055));
  EXPECT_TRUE(w->isZoomed());
  w->zoom();
  EXPECT_EQ(w->frame(), CGRect(100, 100, 400, 300));
}

TEST_F(WindowServerTest, AutosavedFrameComesBackAndStaysOnAScreen) {
  {
    auto w = window(CGRect(120, 140, 500, 300));
    ASSERT_TRUE(w->setFrameAutosaveName("TestWindow"));
    w->setFrame(CGRect(130, 150, 510, 310));
    auto twin = window(CGRect(0, 0, 10, 10));
    EXPECT_FALSE(twin->setFrameAutosaveName("TestWindow"));  // one window per name
  }
  auto again = window(CGRect(0, 0, 100, 100));
  ASSERT_TRUE(again->setFrameAutosaveName("TestWindow"));
  EXPECT_EQ(again->frame(), CGRect(130, 150, 510, 310));

  // A frame saved for a screen that is gone moves in onto the first screen.
  again->setFrame(CGRect(2500, 200, 300, 200));
  NSScreen::setScreensForTesting({uitest::screen(0, 0, 1280, 800)});
  auto later = window(CGRect(0, 0, 100, 100));
  again.reset();
  ASSERT_TRUE(later->setFrameAutosaveName("TestWindow"));
  // Its right edge inside the manager's border.
  EXPECT_EQ(later->frame(), CGRect(1280 - NSWindow::kManagerBorderRoom - 300, 200, 300, 200));
}

// Frames saved on a 1440x900 screen, restored on a 1280x800 one: each comes back wholly inside
// the visible area (0, 0, 1280, 775) with room for the manager's frame (title bar 32 above,
// border 8 on the other sides), made smaller only where it does not fit.
TEST_F(WindowServerTest, AFrameSavedOnALargerScreenComesBackWhollyOnTheSmallerOne) {
  struct Case {
    const char* saved;
    CGSize minimum;
    CGRect expected;
  };
  const double t = NSWindow::kManagerTitleRoom, b = NSWindow::kManagerBorderRoom;
  const Case cases[] = {
      // The control centre after use at 1440x900: too tall and too wide, its top above the screen.
      {"39 5 1400 850", {480, 400}, CGRect(b, b, 1280 - 2 * b, 775 - t - b)},
      // Fits in size, but its top would be above the screen: it moves down.
      {"300 400 600 500", {0, 0}, CGRect(300, 775 - t - 500, 600, 500)},
      // Past the right and bottom edges: it moves in.
      {"1000 -40 500 300", {0, 0}, CGRect(1280 - b - 500, b, 500, 300)},
      // Already on the screen: untouched.
      {"100 100 640 480", {0, 0}, CGRect(100, 100, 640, 480)},
      // Even its minimum is taller than the screen: the title bar stays on it.
      {"0 0 600 900", {200, 800}, CGRect(b, 775 - t - 800, 600, 800)},
  };
  NSScreen::setScreensForTesting({uitest::screen(0, 0, 1280, 800)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    UserDefaults::standard()->set(std::string(c.saved), "NSWindow Frame Restored");
    auto w = window(CGRect(0, 0, 100, 100));
    w->minSize = c.minimum;
    ASSERT_TRUE(w->setFrameAutosaveName("Restored"));
    EXPECT_EQ(w->frame(), c.expected);
  }
  // A window without the manager's frame may use the whole visible area.
  UserDefaults::standard()->set(std::string("39 5 1400 850"), "NSWindow Frame Borderless");
  auto bare = window(CGRect(0, 0, 100, 100), NSWindowStyle::borderless);
  ASSERT_TRUE(bare->setFrameAutosaveName("Borderless"));
  EXPECT_EQ(bare->frame(), CGRect(0, 0, 1280, 775));
}

// The smallest size reaches the window manager (its size hints), so a person's resize stops there.
TEST_F(WindowServerTest, TheMinimumSizeHoldsForTheWindowManagersResizeToo) {
  auto w = window(CGRect(100, 100, 720, 560));
  w->minSize = CGSize{560, 360};
  w->setFrame(CGRect(100, 100, 700, 500));
  w->makeKeyAndOrderFront();
  QWidget* widget = w->backing().widget;
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->minimumSize(), QSize(560, 360));
  // The program's own smaller frame is held at the minimum as well.
  w->setFrame(CGRect(100, 100, 420, 320));
  EXPECT_EQ(w->frame().size, (CGSize{560, 360}));
  EXPECT_EQ(widget->size(), QSize(560, 360));
}

TEST_F(WindowServerTest, CentringATallWindowKeepsItsTitleBarOnTheScreen) {
  NSScreen::setScreensForTesting({uitest::screen(0, 0, 1280, 800)});
  auto w = window(CGRect(0, 0, 900, 852));
  w->center();
  // Centred, it keeps its size where the screen allows and only the title bar must fit.
  EXPECT_EQ(w->frame(), CGRect(190, 0, 900, 775 - NSWindow::kManagerTitleRoom));
  auto wide = window(CGRect(0, 0, 1280, 700));
  wide->center();
  EXPECT_EQ(wide->frame().size, (CGSize{1280, 700})) << "a frame as wide as the screen is not made narrower";
  auto small = window(CGRect(0, 0, 400, 300));
  small->center();
  EXPECT_EQ(small->frame(), CGRect(440, std::round((775 - 300) * 2.0 / 3), 400, 300));
}

// Close Window and Minimize of the menu bar, without a target, reach the key window; each is
// enabled only while the window has that button.
TEST_F(WindowServerTest, TheCloseAndMinimizeMenuItemsReachTheKeyWindow) {
  auto menu = NSMenu::make("Dosya");
  auto close = NSMenuItem::make("Pencereyi Kapat", "performClose:", "w");
  auto minimize = NSMenuItem::make("Küçült", "performMiniaturize:", "m");
  menu->addItem(close);
  menu->addItem(minimize);
  auto fixed = window(CGRect(0, 0, 300, 200), NSWindowStyle::titled);
  fixed->makeKeyAndOrderFront();
  menu->update();
  EXPECT_FALSE(close->isEnabled());
  EXPECT_FALSE(minimize->isEnabled());

  auto w = window(CGRect(0, 0, 300, 200));
  w->makeKeyAndOrderFront();
  ASSERT_EQ(NSApplication::shared().keyWindow(), w);
  menu->update();
  EXPECT_TRUE(close->isEnabled());
  EXPECT_TRUE(minimize->isEnabled());
  EXPECT_TRUE(menu->performActionForItemAtIndex(1));
  EXPECT_TRUE(w->isMiniaturized());
  w->deminiaturize();
  w->makeKeyAndOrderFront();
  EXPECT_TRUE(menu->performActionForItemAtIndex(0));
  EXPECT_FALSE(w->isVisible());
}

TEST_F(WindowServerTest, CloseAsksTheDelegateAndHidesTheQtWindow) {
  struct Delegate : NSWindowDelegate {
    bool allow = false;
    int willClose = 0;
    bool windowShouldClose(NSWindow&) override { return allow; }
    void windowWillClose(NSWindow&) override { ++willClose; }
  };
  auto d = std::make_shared<Delegate>();
  auto w = window(CGRect(0, 0, 200, 200));
  w->setDelegate(d);
  w->makeKeyAndOrderFront();
  ASSERT_TRUE(w->backing().widget->isVisible());
  // The title bar's close box goes through the same question.
  w->backing().widget->close();
  EXPECT_TRUE(w->isVisible());
  d->allow = true;
  w->backing().widget->close();
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(w->backing().widget->isVisible());
  EXPECT_EQ(d->willClose, 1);
}

}  // namespace

namespace {

TEST_F(WindowServerTest, AlphaIsClampedAndReachesTheQtWindow) {
  auto w = window(CGRect(0, 0, 200, 100));
  EXPECT_EQ(w->alphaValue(), 1.0);
  w->setAlphaValue(0.25);
  EXPECT_EQ(w->alphaValue(), 0.25);
  EXPECT_NEAR(w->backing().widget->windowOpacity(), 0.25, 0.01);
  w->setAlphaValue(-1);
  EXPECT_EQ(w->alphaValue(), 0.0);
  w->setAlphaValue(7);
  EXPECT_EQ(w->alphaValue(), 1.0);
  EXPECT_NEAR(w->backing().widget->windowOpacity(), 1.0, 0.01);
}

// Keys follow the model's requests, not the toolkit's later reports of them: two windows made
// key in a row keep the second as key (the first one's activation report is an overtaken echo),
// ordering a window in does not make it key, and an activation nobody asked for (the person's,
// through the window manager) still does.
TEST_F(WindowServerTest, ActivationEchoesDoNotTakeTheKeysBack) {
  auto a = window(CGRect(0, 0, 200, 200));
  auto b = window(CGRect(300, 0, 200, 200));
  auto c = window(CGRect(600, 0, 200, 200));
  auto& app = NSApplication::shared();
  a->makeKeyAndOrderFront();
  b->makeKeyAndOrderFront();
  app.pump();
  EXPECT_EQ(app.keyWindow(), b);
  c->orderFront();
  app.pump();
  EXPECT_EQ(app.keyWindow(), b);
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(a->backing().widget.data(), &activate);
  EXPECT_EQ(app.keyWindow(), a);
}

TEST_F(WindowServerTest, WindowAlphaIsKeptWithinZeroAndOne) {
  auto w = window(CGRect(0, 0, 100, 100));
  EXPECT_EQ(w->alphaValue(), 1);
  for (auto [in, out] : std::vector<std::pair<double, double>>{{0.3, 0.3}, {0, 0}, {2, 1}, {-1, 0}, {NAN, 1}}) {
    w->setAlphaValue(in);
    EXPECT_EQ(w->alphaValue(), out) << in;
  }
  // A transparent window is still ordered in.
  w->setAlphaValue(0);
  w->orderFront();
  EXPECT_TRUE(w->isVisible());
}

class DragRecorder : public NSView {
 public:
  static std::shared_ptr<DragRecorder> make(CGRect frame) {
    auto v = std::shared_ptr<DragRecorder>(new DragRecorder());
    v->init(frame);
    return v;
  }
  void rightMouseDown(const NSEvent&) override { seen.push_back("rightDown"); }
  void rightMouseDragged(const NSEvent&) override { seen.push_back("rightDragged"); }
  void otherMouseDragged(const NSEvent&) override { seen.push_back("otherDragged"); }
  std::vector<std::string> seen;
};

TEST_F(WindowServerTest, RightAndOtherButtonDragsReachThePressedView) {
  auto w = window(CGRect(0, 0, 200, 200));
  auto v = DragRecorder::make(CGRect(0, 0, 200, 200));
  w->setContentView(v);
  w->makeKeyAndOrderFront();
  for (auto type : {NSEventType::rightMouseDown, NSEventType::rightMouseDragged, NSEventType::otherMouseDragged}) {
    NSEvent e;
    e.type = type;
    e.window = w;
    e.locationInWindow = CGPoint{50, 50};
    w->sendEvent(e);
  }
  EXPECT_EQ(v->seen, (std::vector<std::string>{"rightDown", "rightDragged", "otherDragged"}));
}

}  // namespace
