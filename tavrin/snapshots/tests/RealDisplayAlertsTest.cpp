// The snapshot manager's questions and its error alert, and the assistant's disk-location list,
// on a real X display (Xvfb with a window manager): each drawn by the windows' own process, read
// off the server's screen by tesseract, answered with real keys through xdotool; the list is
// opened with a real click. The pictures stay in the build folder as test artefacts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "core/library/tests/LibraryTestSupport.h"
#include "platform/proc/Process.h"
#include "platform/testkit/RealDisplay.h"
#include "platform/testkit/TalkingChild.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Demo = testkit::TalkingChild;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

class RealDisplayAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    volume = kelto::librarytest::LoopVolume::make("xfs", why);
    if (!volume) GTEST_SKIP() << "no XFS volume with reflinks here: " << why;
    ASSERT_TRUE(screen.start(&why)) << why;
  }

  // The area of a window that appeared since `before`, once it is drawn; its picture is kept
  // as tavrin-<name>.png and its text (read by tesseract, lower-cased) is returned.
  std::string readNewWindow(const std::map<uint32_t, testkit::ScreenRect>& before, const std::string& name) {
    auto area = screen.waitForNewWindow(before, 60s);
    EXPECT_TRUE(area) << "no window for " << name;
    if (!area) return {};
    return readArea(*area, name);
  }
  std::string readArea(testkit::ScreenRect area, const std::string& name) {
    std::optional<testkit::Screenshot> shot;
    testkit::waitUntil(
        [&] {
          shot = screen.screenshot();
          return shot && shot->colourCount(area) > 8;
        },
        30s);
    EXPECT_TRUE(shot) << "no picture of " << screen.display();
    if (!shot) return {};
    EXPECT_GT(shot->colourCount(area), 8u) << name << " is not drawn";
    EXPECT_TRUE(shot->writePNG(std::string(KELTO_BINARY_DIR) + "/tavrin-" + name + ".png", area)) << name;
    return lower(screen.readText(*shot, area, scratch / (name + "-text.png")));
  }

  std::unique_ptr<kelto::librarytest::LoopVolume> volume;
  testkit::RealDisplay screen;
  base::testing::ScratchDir scratch{"tavrin-alerts"};
};

TEST_F(RealDisplayAlertsTest, QuestionsAndTheDiskLocationListAreDrawnAndAnsweredWithKeys) {
  auto env = proc::currentEnvironment();
  env["DISPLAY"] = screen.display();
  env["QT_QPA_PLATFORM"] = "xcb";
  env["XAUTHORITY"] = "/dev/null";
  Demo demo;
  {
    proc::Spec spec;
    spec.executable = TAVRIN_SNAPSHOT_ALERTS_DEMO;
    spec.arguments = {scratch.path(), volume->path()};
    spec.environment = env;
    spec.input = proc::Stream::pipe();
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::nullDevice();
    demo.child = proc::Child::spawn(spec);
  }
  auto managerLine = demo.readLine(120s);
  ASSERT_TRUE(managerLine && managerLine->rfind("manager ", 0) == 0) << managerLine.value_or("(nothing)");
  testkit::ScreenRect tree;
  std::vector<int> rowTops;
  {
    std::istringstream in(managerLine->substr(8));
    in >> tree.x >> tree.y >> tree.width >> tree.height;
    for (int top; in >> top;) rowTops.push_back(top);
  }
  ASSERT_GE(rowTops.size(), 2u) << *managerLine;
  auto manager = screen.waitForWindow("Anlık Görüntü Yöneticisi", 60s);
  ASSERT_TRUE(manager);
  std::string text = readArea(*manager, "snapshot-manager");
  EXPECT_NE(text.find("temiz kurulum"), std::string::npos) << text;

  // The tree as drawn: its first row (the selected "Temiz kurulum") starts at its top edge, with
  // no band of column titles above it, and the snapshot taken from it, one level down, has its
  // whole cell, picture first, 12 points further in.
  {
    const int left = manager->x + tree.x, top = manager->y + tree.y;
    EXPECT_LE(std::abs(rowTops[0] - tree.y), 1) << *managerLine;
    auto shot = screen.screenshot();
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->writePNG(std::string(KELTO_BINARY_DIR) + "/tavrin-snapshot-tree.png",
                               testkit::ScreenRect{left, top, tree.width, std::min(tree.height, 140)}));
    auto differs = [](std::array<uint8_t, 3> a, std::array<uint8_t, 3> b, int by) {
      return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > by;
    };
    // The selected row's colour at its right end, where it holds no text.
    const auto selected = shot->pixel(left + tree.width - 12, manager->y + rowTops[0] + 30);
    for (int y = top + 1; y < top + 8; ++y)
      EXPECT_FALSE(differs(shot->pixel(left + tree.width - 12, y), selected, 30))
          << "a band above the first row at " << y - top;
    // The first column from the left that is not the row's own background.
    auto firstInk = [&](int row) {
      const int y = manager->y + rowTops[size_t(row)] + 30;
      const auto ground = shot->pixel(left + tree.width - 12, y);
      for (int x = left + 3; x < left + tree.width / 2; ++x)
        for (int dy = -8; dy <= 8; ++dy)
          if (differs(shot->pixel(x, y + dy), ground, 40)) return x - left;
      return -1;
    };
    ASSERT_GE(firstInk(0), 0);
    EXPECT_NEAR(firstInk(1) - firstInk(0), 12, 1) << firstInk(0) << " " << firstInk(1);
  }

  struct Question {
    std::string name;
    std::vector<std::string> words;  // read in the alert, lower case
    std::string key;                 // the key that answers it
    std::string answered;            // what the demonstration then reports
  };
  const Question questions[] = {
      // Escape is "Vazgeç": nothing reverted, nothing saved, the check box's choice not stored.
      {"revert", {"temiz kurulum", "kaydet", "ofis"}, "Escape", "answered revert 2 none"},
      // One snapshot follows the selected one: it is kept and joins the one before.
      {"delete", {"temiz kurulum", "silinsin", "sonraki 1"}, "Escape", "answered delete 2"},
      {"error", {"vm", "kapat"}, "Return", "answered error"},
  };
  for (const auto& q : questions) {
    auto before = screen.windows();
    demo.say("next");
    ASSERT_EQ(demo.readLine(60s), std::optional<std::string>("alert " + q.name));
    std::string read = readNewWindow(before, "snapshot-alert-" + q.name);
    for (const auto& word : q.words) EXPECT_NE(read.find(word), std::string::npos) << q.name << ": " << read;
    screen.xdotool({"key", q.key});
    EXPECT_EQ(demo.readLine(60s), std::optional<std::string>(q.answered)) << q.name;
  }

  // The name page with a folder chosen for the disk; a real click opens its list.
  demo.say("next");
  auto line = demo.readLine(60s);
  ASSERT_TRUE(line && line->rfind("name ", 0) == 0) << line.value_or("(nothing)");
  std::istringstream in(*line);
  std::string word, title;
  int x = 0, y = 0;
  in >> word >> x >> y >> std::ws;
  std::getline(in, title);
  auto window = screen.waitForWindow(title, 60s);
  ASSERT_TRUE(window) << "no window \"" << title << "\"";
  text = readArea(*window, "assistant-disk-location");
  EXPECT_NE(text.find("diskler"), std::string::npos) << text;
  auto before = screen.windows();
  screen.xdotool({"mousemove", std::to_string(window->x + x), std::to_string(window->y + y), "click", "1"});
  std::string list = readNewWindow(before, "assistant-disk-location-list");
  // The highlighted folder item is white on the accent colour, which the reader skips.
  for (const char* item : {"paketinin", "disk.raw", "klas"})
    EXPECT_NE(list.find(item), std::string::npos) << item << ": " << list;
  screen.xdotool({"key", "Escape"});
  demo.say("done");
}

}  // namespace
