/*
 * Checks what deactivating and activating the application does to panels with hidesOnDeactivate,
 * and which notifications go with it. ActivationLog turns each notification into a line of text
 * holding the state at that moment, so one comparison covers both order and state. The
 * parameterised test puts one action between the two switches and looks at whether the panel
 * returns. The application object is shared by all tests, so the fixture makes it active again at
 * the end of each.
 */
#include <QGuiApplication>
#include <QWidget>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Backing.h"
#include "platform/ui/tests/UITestSupport.h"

using namespace ui;

namespace {

// Every activation notification of the application, with what the application and the panel
// showed at that moment.
class ActivationLog {
 public:
  // The observers capture this, so the log has to stay where it was built until its destructor
  // removes them. Only notifications sent by the shared application are taken. A null panel leaves
  // the panel part out of the lines.
  explicit ActivationLog(std::shared_ptr<NSWindow> panel) : panel_(std::move(panel)) {
    auto& center = notify::NotificationCenter::defaultCenter();
    for (const char* name : {NSApplicationWillResignActiveNotification, NSApplicationDidResignActiveNotification,
                             NSApplicationWillBecomeActiveNotification, NSApplicationDidBecomeActiveNotification})
      tokens_.push_back(center.addObserver(name, &NSApplication::shared(), nullptr,
                                           [this, name](const notify::Notification&) { record(name); }));
  }
  ~ActivationLog() {
    for (auto t : tokens_) notify::NotificationCenter::defaultCenter().removeObserver(t);
  }
  std::vector<std::string> lines;

 private:
  // Cuts the common prefix and suffix from the name, which must have both, and appends the current
  // state: NSApplicationWillResignActiveNotification with a visible panel becomes
  // "WillResignActive active panel shown".
  void record(const std::string& name) {
    std::string line = name.substr(std::string("NSApplication").size());
    line.resize(line.size() - std::string("Notification").size());
    line += NSApplication::shared().isActive() ? " active" : " inactive";
    if (panel_) line += panel_->isVisible() ? " panel shown" : " panel hidden";
    lines.push_back(line);
  }
  std::shared_ptr<NSWindow> panel_;
  std::vector<notify::ObserverToken> tokens_;
};

class ApplicationActivationTest : public uitest::UITest {
 protected:
  // Runs after the test body even when an assertion ended it early, so the next test starts with
  // an active application.
  ~ApplicationActivationTest() override { NSApplication::shared().activate(); }
  // The panel is only made here; the test has to order it front itself.
  std::shared_ptr<NSPanel> hidingPanel(CGRect frame) {
    auto p = NSPanel::make(frame, NSWindowStyle::titled | NSWindowStyle::closable);
    p->hidesOnDeactivate = true;
    return p;
  }
};

TEST_F(ApplicationActivationTest, ResigningHidesThePanelsThatHideAndBecomingShowsThemAgain) {
  auto& app = NSApplication::shared();
  auto main = window(CGRect(100, 100, 400, 300));
  auto panel = hidingPanel(CGRect(600, 100, 200, 150));
  main->makeKeyAndOrderFront();
  panel->orderFront();
  // Created after the windows are up, so the log holds only what the switches below cause.
  ActivationLog log(panel);

  app.deactivate();
  EXPECT_FALSE(app.isActive());
  EXPECT_FALSE(panel->isVisible());
  // The widget is checked beside the window's own flag, since the two could disagree.
  EXPECT_FALSE(panel->backing().widget->isVisible());
  EXPECT_TRUE(main->isVisible());
  EXPECT_TRUE(main->isKeyWindow());
  app.deactivate();  // already inactive: nothing more

  app.activate();
  EXPECT_TRUE(app.isActive());
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->backing().widget->isVisible());
  EXPECT_EQ(NSWindow::orderedWindows().front(), panel);
  app.activate();

  // The Will lines still show the old state and the Did lines the new one, panel included. Exactly
  // four lines also prove that the repeated deactivate and activate calls announced nothing.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "WillResignActive active panel shown",
                           "DidResignActive inactive panel hidden",
                           "WillBecomeActive inactive panel hidden",
                           "DidBecomeActive active panel shown",
                       }));
}

TEST_F(ApplicationActivationTest, HiddenPanelsComeBackInTheirOrder) {
  auto& app = NSApplication::shared();
  auto main = window(CGRect(100, 100, 400, 300));
  auto back = hidingPanel(CGRect(600, 100, 200, 150));
  auto front = hidingPanel(CGRect(650, 150, 200, 150));
  main->makeKeyAndOrderFront();
  back->orderFront();
  front->orderFront();
  app.deactivate();
  // Without this step the panels would already be above the main window, and the test would not
  // show that activation raises them again.
  main->orderFront();  // the main window came before both while the application was away
  app.activate();
  auto ordered = NSWindow::orderedWindows();
  // Stops here on a wrong count, because the lines below index three entries.
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0], front);
  EXPECT_EQ(ordered[1], back);
  EXPECT_EQ(ordered[2], main);
}

// What the program does with a hidden panel while the application is inactive decides whether
// the activation brings it back.
struct WhileInactiveCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*act)(NSWindow&);
  bool shownAfter;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WhileInactiveCase.
void PrintTo(const WhileInactiveCase& c, std::ostream* os) { *os << c.name; }

class WhileInactiveTest : public ApplicationActivationTest,
                          public ::testing::WithParamInterface<WhileInactiveCase> {};

TEST_P(WhileInactiveTest, ThePanelComesBackOnlyWhenTheProgramLeftItAlone) {
  auto& app = NSApplication::shared();
  auto panel = hidingPanel(CGRect(600, 100, 200, 150));
  panel->orderFront();
  app.deactivate();
  GetParam().act(*panel);
  app.activate();
  EXPECT_EQ(panel->isVisible(), GetParam().shownAfter);
  EXPECT_EQ(panel->backing().widget->isVisible(), GetParam().shownAfter);
}

// The last argument makes the case name part of the test name, so names must be unique and use
// only ASCII letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhileInactiveTest,
    ::testing::Values(WhileInactiveCase{"untouched", [](NSWindow&) {}, true},
                      WhileInactiveCase{"orderedOut", [](NSWindow& w) { w.orderOut(); }, false},
                      WhileInactiveCase{"closed", [](NSWindow& w) { w.close(); }, false},
                      // Shown and then put away again by the program itself.
                      WhileInactiveCase{"shownThenOrderedOut",
                                        [](NSWindow& w) {
                                          // The order matters: the final orderOut has to win over
                                          // both the earlier orderFront and the hiding by the
                                          // deactivation.
                                          w.orderFront();
                                          w.orderOut();
                                        },
                                        false}),
    [](const auto& info) { return std::string(info.param.name); });

// The panel is already out when the application resigns, so the deactivation has nothing to hide
// and the activation nothing to bring back.
TEST_F(ApplicationActivationTest, APanelOrderedOutBeforeTheDeactivationStaysOut) {
  auto& app = NSApplication::shared();
  auto panel = hidingPanel(CGRect(600, 100, 200, 150));
  panel->orderFront();
  panel->orderOut();
  app.deactivate();
  app.activate();
  EXPECT_FALSE(panel->isVisible());
}

// Offscreen no other program can take the focus, and Qt's own state only follows our windows:
// it turns active when the first window of the process shows. The application must not follow
// it (a test that deactivated the application would see it become active by itself).
TEST_F(ApplicationActivationTest, OffscreenQtsStateAtTheFirstWindowIsNotFollowed) {
  auto& app = NSApplication::shared();
  ASSERT_TRUE(app.isActive());
  if (QGuiApplication::applicationState() == Qt::ApplicationActive)
    GTEST_SKIP() << "a window of this process showed before: Qt's state no longer changes";
  // Done before the first window shows: only from the inactive state would following Qt's change
  // be visible.
  app.deactivate();
  ActivationLog log(nullptr);
  auto main = window(CGRect(100, 100, 400, 300));
  main->makeKeyAndOrderFront();
  // Lets Qt deliver its pending events. The assertion after it confirms that Qt's state did turn
  // active, without which the last two checks would prove nothing.
  app.pump();
  ASSERT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);
  EXPECT_FALSE(app.isActive());
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
