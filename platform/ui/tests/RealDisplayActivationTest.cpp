// The application's activation on a real X display with a window manager: the focus moved to
// another program's window makes the application resign active and hide its panel that hides on
// deactivation; the focus back on the application's window makes it active and shows the panel
// again. The screens stay in the build folder as ui-activation-<part>.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/ReadFile.h"
#include "platform/testkit/RealDisplay.h"

namespace real_display_activation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's activation lines, without the notifications' common words.
std::vector<std::string> activationLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("NSApplication", 0) != 0) continue;
    line.erase(0, std::string("NSApplication").size());
    if (auto at = line.find("Notification"); at != std::string::npos) line.erase(at, std::string("Notification").size());
    lines.push_back(line);
  }
  return lines;
}

bool red(const uint8_t* p) { return p[0] > 180 && p[1] < 60 && p[2] < 60; }

class RealDisplayActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(x.start(&why)) << why;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::map<std::string, std::string> env{{"HOME", dir}, {"XDG_CONFIG_HOME", dir / "config"}};
    // The other program first: the application starts with the focus, as one a person starts.
    // Now and then the window manager, just started, never maps that first window (the program
    // runs, its window stays unmapped and unmanaged); the other program is only the focus's
    // destination, so a second one is started then.
    bool otherShown = false;
    for (int attempt = 0; attempt < 3 && !otherShown; ++attempt) {
      ASSERT_GT(x.spawn({UI_ACTIVATION_DEMO, "other"}, dir / ("other" + std::to_string(attempt) + ".out"), env), 0);
      otherShown = testkit::waitUntil([&] { return mapped("Öteki program"); }, attempt < 2 ? 20s : 60s);
    }
    ASSERT_TRUE(otherShown) << "the other program's window never showed";
    ASSERT_GT(x.spawn({UI_ACTIVATION_DEMO, "main"}, out, env), 0);
    ASSERT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("\nready\n") != std::string::npos; }, 120s))
        << base::testing::readText(out);
    std::istringstream lines(base::testing::readText(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, name;
      if (words >> tag >> name && tag == "rect" && name == "panel")
        words >> panel.x >> panel.y >> panel.width >> panel.height;
    }
    ASSERT_GT(panel.width, 0) << base::testing::readText(out);
  }

  // The first shown window of that name, waiting for it.
  std::string windowId(const std::string& name) {
    std::string id;
    testkit::waitUntil(
        [&] {
          id = x.xdotool({"search", "--onlyvisible", "--name", name});
          return !id.empty();
        },
        60s);
    return id.substr(0, id.find('\n'));
  }
  bool mapped(const std::string& name) { return !x.xdotool({"search", "--onlyvisible", "--name", name}).empty(); }
  void focus(const std::string& name) {
    const std::string id = windowId(name);
    ASSERT_FALSE(id.empty()) << name;
    x.xdotool({"windowactivate", "--sync", id});
  }
  // The panel's middle drawn red on the screen (the picture stays at ui-activation-<part>.png).
  bool panelDrawn(const std::string& part) {
    auto shot = x.screenshot();
    if (!shot) return false;
    shot->writePNG((fs::path(KELTO_BINARY_DIR) / ("ui-activation-" + part + ".png")).string());
    return red(shot->at(panel.x + panel.width / 2, panel.y + panel.height / 2));
  }
  bool printed(const std::string& line) { return base::testing::readText(out).find("\n" + line + "\n") != std::string::npos; }

  testkit::RealDisplay x;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "ui-activation";
  const std::string out = dir / "main.out";
  testkit::ScreenRect panel;
};

TEST_F(RealDisplayActivationTest, FocusOnAnotherProgramHidesThePanelAndFocusBackShowsIt) {
  const std::string panelName = "Gizlenen panel";
  ASSERT_TRUE(testkit::waitUntil([&] { return mapped(panelName) && panelDrawn("start"); }, 60s));
  // Starting up, with the focus passing between the program's own windows, changes nothing.
  EXPECT_TRUE(activationLines(base::testing::readText(out)).empty()) << base::testing::readText(out);

  focus("Öteki program");
  ASSERT_TRUE(testkit::waitUntil([&] { return printed("NSApplicationDidResignActiveNotification active=0 panel=0"); }, 30s))
      << base::testing::readText(out);
  EXPECT_TRUE(testkit::waitUntil([&] { return !mapped(panelName); }, 30s)) << "the panel stayed on the screen";
  EXPECT_TRUE(testkit::waitUntil([&] { return !panelDrawn("away"); }, 30s));

  focus("Etkinlik penceresi");
  ASSERT_TRUE(testkit::waitUntil([&] { return printed("NSApplicationDidBecomeActiveNotification active=1 panel=1"); }, 30s))
      << base::testing::readText(out);
  EXPECT_TRUE(testkit::waitUntil([&] { return mapped(panelName) && panelDrawn("back"); }, 30s))
      << "the panel did not come back";

  // One resignation and one activation, each announced before and after, and no flapping
  // afterwards.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(activationLines(base::testing::readText(out)), (std::vector<std::string>{
                                                 "WillResignActive active=1 panel=1",
                                                 "DidResignActive active=0 panel=0",
                                                 "WillBecomeActive active=0 panel=0",
                                                 "DidBecomeActive active=1 panel=1",
                                             }))
      << base::testing::readText(out);
}

}  // namespace real_display_activation

namespace real_display_activation {

size_t count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find("\n" + line + "\n"); at != std::string::npos; at = text.find("\n" + line + "\n", at + 1)) ++n;
  return n;
}

// A menu of the menu bar opened with a click and closed with Esc leaves the menu bar taking the
// keys; a click into the view that has them gives them back: the next Down reaches the view,
// not the menu bar (which would open the menu again).
TEST(RealDisplayKeysTest, AKeyAfterAMenuClosedWithEscAndAClickReachesTheView) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "ui-keys";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string out = dir / "keys.out";
  ASSERT_GT(x.spawn({UI_ACTIVATION_DEMO, "keys"}, out, {{"HOME", dir}, {"XDG_CONFIG_HOME", dir / "config"}}), 0);
  auto text = [&] { return "\n" + base::testing::readText(out); };
  ASSERT_TRUE(testkit::waitUntil([&] { return count(text(), "ready") == 1; }, 120s)) << text();
  testkit::ScreenRect view;
  {
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, name;
      if (words >> tag >> name && tag == "rect" && name == "keys") words >> view.x >> view.y >> view.width >> view.height;
    }
  }
  ASSERT_GT(view.width, 0) << text();
  // The menu's title on the bar above the view.
  std::optional<std::pair<int, int>> title;
  ASSERT_TRUE(testkit::waitUntil(
      [&] {
        auto shot = x.screenshot();
        if (shot) title = x.findText(*shot, {view.x, view.y - 40, view.width, 40}, "Yardım", dir / "bar.png");
        return title.has_value();
      },
      60s))
      << "no Yardım on the menu bar";
  x.xdotool({"mousemove", std::to_string(title->first), std::to_string(title->second)});
  x.xdotool({"click", "1"});
  ASSERT_TRUE(testkit::waitUntil([&] { return count(text(), "menu opened") == 1; }, 30s)) << text();
  std::this_thread::sleep_for(500ms);
  x.xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);
  const std::string middleX = std::to_string(view.x + view.width / 2), middleY = std::to_string(view.y + view.height / 2);
  x.xdotool({"mousemove", middleX, middleY});
  x.xdotool({"click", "1"});
  ASSERT_TRUE(testkit::waitUntil([&] { return count(text(), "click") == 1; }, 30s)) << text();
  x.xdotool({"key", "Down"});
  // Down is key code 125.
  EXPECT_TRUE(testkit::waitUntil([&] { return count(text(), "key 125") == 1; }, 30s)) << text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(text(), "menu opened"), 1u) << text();
  if (auto shot = x.screenshot()) shot->writePNG(dir / "after-down.png");
}

}  // namespace real_display_activation
