// What a person sees of coloured text, table cells with pictures and a split view, on a real X
// display with a window manager: the orange label is orange and readable, the pictures are
// drawn in their cells, and a divider dragged with the pointer stays where it was put when the
// program starts again. The pictures stay in the build folder as ui-views-<part>.png.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/ReadFile.h"
#include "platform/testkit/RealDisplay.h"

namespace real_display_views {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Gallery {
  std::map<std::string, testkit::ScreenRect> rects;
  std::pair<int, int> divider{0, 0};
  std::vector<int> positions;  // every "divider" line, in order
};

Gallery parse(const std::string& out) {
  Gallery g;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag, name;
    words >> tag;
    testkit::ScreenRect r;
    if (tag == "rect" && words >> name >> r.x >> r.y >> r.width >> r.height) g.rects[name] = r;
    if (tag == "at" && words >> name && name == "divider") words >> g.divider.first >> g.divider.second;
    int p;
    if (tag == "divider" && words >> p) g.positions.push_back(p);
  }
  return g;
}

size_t countPixels(const testkit::Screenshot& shot, testkit::ScreenRect area,
                   bool (*match)(const uint8_t*)) {
  area = shot.clip(area);
  size_t n = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) n += match(shot.at(x, y)) ? 1 : 0;
  return n;
}

bool orange(const uint8_t* p) { return p[0] > 200 && p[1] > 90 && p[1] < 200 && p[2] < 90; }
bool red(const uint8_t* p) { return p[0] > 180 && p[1] < 60 && p[2] < 60; }
bool blue(const uint8_t* p) { return p[2] > 200 && p[0] < 170 && p[1] > 150 && p[1] < 200; }

class RealDisplayViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(x.start(&why)) << why;
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Starts the gallery and waits for its "ready".
  pid_t start(const std::string& out) {
    pid_t pid = x.spawn({UI_VIEW_GALLERY}, out, {{"HOME", dir}, {"XDG_CONFIG_HOME", dir / "config"}});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("\nready\n") != std::string::npos; }, 120s))
        << base::testing::readText(out);
    return pid;
  }
  testkit::RealDisplay x;
  // One folder per test: ctest runs them side by side.
  const fs::path dir = fs::path(KELTO_BINARY_DIR) /
                       (std::string("ui-views-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(RealDisplayViewsTest, ColouredTextPicturesAndADividerThatStaysWhereItWasPut) {
  const std::string out = dir / "first.out";
  pid_t first = start(out);
  Gallery g = parse(base::testing::readText(out));
  ASSERT_TRUE(g.rects.count("label") && g.rects.count("table") && g.rects.count("split")) << base::testing::readText(out);
  ASSERT_FALSE(g.positions.empty());
  EXPECT_EQ(g.positions.front(), 150);

  // The orange label: orange on the screen and readable.
  std::string text;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        if (!shot) return false;
        text = x.readText(*shot, g.rects["label"], dir / "label.png");
        return lower(text).find("turuncu") != std::string::npos && countPixels(*shot, g.rects["table"], red) > 0;
      },
      90s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-label.png", g.rects["label"]));
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-table.png", g.rects["table"]));
  EXPECT_NE(lower(text).find("turuncu"), std::string::npos) << "tesseract read: " << text;
  EXPECT_GT(countPixels(*shot, g.rects["label"], orange), 30u) << "the label's text is not orange";

  // The table: three 72 x 45 pictures drawn in their cells beside readable names.
  size_t picture = countPixels(*shot, g.rects["table"], red);
  EXPECT_GT(picture, 3u * 72 * 45 * 8 / 10);
  EXPECT_LT(picture, 3u * 72 * 45 * 12 / 10);
  const testkit::ScreenRect table = g.rects["table"];
  text = x.readText(*shot, {table.x + 92, table.y + 20, 170, 180}, dir / "table.png");
  EXPECT_NE(lower(text).find("ubuntu"), std::string::npos) << "tesseract read: " << text;

  // The split view: both panes readable; a drag with the pointer moves the divider by 60.
  const testkit::ScreenRect split = g.rects["split"];
  text = x.readText(*shot, {split.x, split.y + 130, 140, 40}, dir / "split.png");
  EXPECT_NE(lower(text).find("sol"), std::string::npos) << "tesseract read: " << text;
  const std::string sx = std::to_string(g.divider.first), sy = std::to_string(g.divider.second);
  x.xdotool({"mousemove", "--sync", sx, sy});
  x.xdotool({"mousedown", "1"});
  for (int dx = 10; dx <= 60; dx += 10) x.xdotool({"mousemove", "--sync", std::to_string(g.divider.first + dx), sy});
  x.xdotool({"mouseup", "1"});
  EXPECT_TRUE(testkit::waitUntil([&] { return parse(base::testing::readText(out)).positions.back() == 210; }, 30s)) << base::testing::readText(out);
  // Where the right pane was, the left pane's blue is drawn now.
  const testkit::ScreenRect moved{split.x + 170, split.y + 20, 30, 30};
  testkit::waitUntil([&] { return (shot = x.screenshot()) && countPixels(*shot, moved, blue) > 800; }, 30s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-split.png", split));
  EXPECT_GT(countPixels(*shot, moved, blue), 800u);
  ::kill(first, SIGTERM);

  // Started again, the divider comes back where it was left.
  const std::string again = dir / "second.out";
  start(again);
  Gallery g2 = parse(base::testing::readText(again));
  ASSERT_FALSE(g2.positions.empty()) << base::testing::readText(again);
  EXPECT_EQ(g2.positions.front(), 210);
}

bool dark(const uint8_t* p) { return p[0] < 110 && p[1] < 110 && p[2] < 110; }

TEST_F(RealDisplayViewsTest, RightAlignedTextAndAListScrolledToARowBeforeItShowed) {
  const std::string out = dir / "aligned.out";
  start(out);
  Gallery g = parse(base::testing::readText(out));
  ASSERT_TRUE(g.rects.count("right") && g.rects.count("list")) << base::testing::readText(out);
  const testkit::ScreenRect right = g.rects["right"], list = g.rects["list"];
  std::string text, listText;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        if (!shot) return false;
        text = x.readText(*shot, right, dir / "right.png");
        // The names' column below the header (the grid lines confuse the reader).
        listText = x.readText(*shot, {list.x + 2, list.y + 24, 120, list.height - 26}, dir / "list.png");
        return lower(text).find("yasl") != std::string::npos && listText.find("27") != std::string::npos;
      },
      90s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-right.png", right));
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-list.png", list));
  EXPECT_NE(lower(text).find("yasl"), std::string::npos) << "tesseract read: " << text;
  // The text's ink lies against the label's right edge: none in its left half.
  const testkit::ScreenRect leftHalf{right.x, right.y, right.width / 2, right.height};
  const testkit::ScreenRect rightHalf{right.x + right.width / 2, right.y, right.width / 2, right.height};
  EXPECT_EQ(countPixels(*shot, leftHalf, dark), 0u) << "text in the label's left half";
  EXPECT_GT(countPixels(*shot, rightHalf, dark), 20u) << "no text at the label's right edge";
  // The list shows the row it was scrolled to, not its first rows.
  EXPECT_NE(listText.find("27"), std::string::npos) << "tesseract read: " << listText;
  EXPECT_EQ(listText.find("Satır 0"), std::string::npos) << "tesseract read: " << listText;
  EXPECT_EQ(listText.find("Satır 1\n"), std::string::npos) << "tesseract read: " << listText;
}

// The mean colour of an area, {red, green, blue}.
std::array<double, 3> meanColour(const testkit::Screenshot& shot, testkit::ScreenRect area) {
  area = shot.clip(area);
  std::array<double, 3> sum{0, 0, 0};
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      for (int c = 0; c < 3; ++c) sum[c] += shot.at(x, y)[c];
  const double n = std::max(1, area.width * area.height);
  for (auto& v : sum) v /= n;
  return sum;
}

TEST_F(RealDisplayViewsTest, AClickedSquareFadesOutOverTimeOnTheScreen) {
  const std::string out = dir / "fade.out";
  start(out);
  Gallery g = parse(base::testing::readText(out));
  ASSERT_TRUE(g.rects.count("fade")) << base::testing::readText(out);
  const testkit::ScreenRect square = g.rects["fade"];
  const testkit::ScreenRect inner{square.x + 20, square.y + 15, square.width - 40, square.height - 30};
  // The window's own background just below the square, which the square fades into.
  const testkit::ScreenRect below{square.x + 20, square.y + square.height + 4, square.width - 40, 8};

  std::optional<testkit::Screenshot> before;
  ASSERT_TRUE(testkit::waitUntil([&] { return (before = x.screenshot()) && countPixels(*before, inner, red) > 0; }, 90s));
  const auto opaque = meanColour(*before, inner);
  const auto ground = meanColour(*before, below);
  ASSERT_GT(opaque[0] - opaque[1], 150) << "the square is not red before the click";

  auto said = [&](const std::string& line) { return base::testing::readText(out).find("\n" + line + "\n") != std::string::npos; };
  // Mid-fade: a screenshot in which the square is neither its red nor yet the background. A
  // starved machine may show a whole fade between two screenshots, or lose the click: the square
  // is clicked for another fade until one is caught part-way, within generous bounds.
  std::optional<testkit::Screenshot> mid;
  std::array<double, 3> midColour{};
  int fade = 0;
  for (int attempt = 0; attempt < 5 && !mid; ++attempt) {
    const std::string started = "fading " + std::to_string(fade + 1);
    for (int click = 0; click < 4 && !said(started); ++click) {
      x.xdotool({"mousemove", "--sync", std::to_string(square.x + square.width / 2),
                 std::to_string(square.y + square.height / 2)});
      x.xdotool({"click", "1"});
      testkit::waitUntil([&] { return said(started); }, 20s);
    }
    if (!said(started)) break;
    ++fade;
    const std::string over = "faded " + std::to_string(fade);
    testkit::waitUntil(
        [&] {
          if (said(over)) return true;
          auto shot = x.screenshot();
          if (!shot) return false;
          const auto c = meanColour(*shot, inner);
          const double redness = c[0] - c[1], full = opaque[0] - opaque[1], none = ground[0] - ground[1];
          if (redness < full - 25 && redness > none + 25) {
            mid = shot;
            midColour = c;
            return true;
          }
          return false;
        },
        60s);
    // The next click must find this fade over.
    if (!mid) testkit::waitUntil([&] { return said(over); }, 60s);
  }
  ASSERT_TRUE(fade > 0) << "the square never started to fade: " << base::testing::readText(out);
  ASSERT_TRUE(mid) << "no screenshot showed the square part-way through its fade";
  EXPECT_TRUE(mid->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-fade-mid.png", square));

  // After: the square is gone into the background.
  ASSERT_TRUE(testkit::waitUntil([&] { return said("faded " + std::to_string(fade)); }, 60s));
  std::optional<testkit::Screenshot> after;
  ASSERT_TRUE(testkit::waitUntil(
      [&] {
        after = x.screenshot();
        if (!after) return false;
        const auto c = meanColour(*after, inner);
        return std::abs(c[0] - ground[0]) < 6 && std::abs(c[1] - ground[1]) < 6 && std::abs(c[2] - ground[2]) < 6;
      },
      30s))
      << "the faded square still shows";
  EXPECT_TRUE(after->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-fade-after.png", square));
  const auto afterColour = meanColour(*after, inner);
  EXPECT_GT(midColour[0] - midColour[1], afterColour[0] - afterColour[1] + 25);
}

// How many rows of the area hold dark text (the height of what is written there).
int inkRows(const testkit::Screenshot& shot, testkit::ScreenRect area) {
  area = shot.clip(area);
  int top = -1, bottom = -1;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      const uint8_t* p = shot.at(x, y);
      if (p[0] + p[1] + p[2] < 3 * 110) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  return top < 0 ? 0 : bottom - top + 1;
}

TEST_F(RealDisplayViewsTest, TextShowsInItsSizeAndAPathKeepsItsStartAndEnd) {
  const std::string out = dir / "text.out";
  start(out);
  Gallery g = parse(base::testing::readText(out));
  ASSERT_TRUE(g.rects.count("large") && g.rects.count("small") && g.rects.count("path")) << base::testing::readText(out);

  std::string large, path;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        if (!shot) return false;
        large = lower(x.readText(*shot, g.rects["large"], dir / "large.png"));
        path = lower(x.readText(*shot, g.rects["path"], dir / "path.png"));
        return large.find("durak") != std::string::npos && path.find("img") != std::string::npos;
      },
      90s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-text.png",
                             testkit::ScreenRect{g.rects["small"].x, g.rects["large"].y, 600,
                                                 g.rects["small"].y + g.rects["small"].height - g.rects["large"].y}));
  EXPECT_NE(large.find("durak"), std::string::npos) << "tesseract read: " << large;
  // The same word in 26 and in 11 points: more than twice as tall on the screen.
  const int largeRows = inkRows(*shot, g.rects["large"]), smallRows = inkRows(*shot, g.rects["small"]);
  EXPECT_GT(smallRows, 4);
  EXPECT_GT(largeRows, smallRows * 9 / 5) << largeRows << " rows against " << smallRows;
  // The path lost its middle, not its ends.
  EXPECT_NE(path.find("users"), std::string::npos) << "tesseract read: " << path;
  EXPECT_NE(path.find("disk.img"), std::string::npos) << "tesseract read: " << path;
  EXPECT_EQ(path.find("makineler"), std::string::npos) << "tesseract read: " << path;
}

// The rightmost column of an area with ink; -1 for none.
int inkRight(const testkit::Screenshot& shot, testkit::ScreenRect area) {
  area = shot.clip(area);
  for (int x = area.x + area.width - 1; x >= area.x; --x)
    for (int y = area.y; y < area.y + area.height; ++y) {
      if (dark(shot.at(x, y))) return x;
    }
  return -1;
}

TEST_F(RealDisplayViewsTest, TableCellsShowMonospacedKeysAndAPathThatKeepsItsEnds) {
  const std::string out = dir / "cells.out";
  start(out);
  Gallery g = parse(base::testing::readText(out));
  ASSERT_TRUE(g.rects.count("narrowkeys") && g.rects.count("widekeys") && g.rects.count("pathcell")) << base::testing::readText(out);
  std::string path;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        if (!shot) return false;
        path = lower(x.readText(*shot, g.rects["pathcell"], dir / "pathcell.png"));
        return path.find("img") != std::string::npos && inkRight(*shot, g.rects["widekeys"]) >= 0;
      },
      90s);
  ASSERT_TRUE(shot);
  const auto& narrow = g.rects["narrowkeys"];
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-views-cells.png",
                             testkit::ScreenRect{narrow.x, narrow.y, 340, 2 * narrow.height}));
  // The path cell lost its middle, not its ends.
  EXPECT_NE(path.find("users"), std::string::npos) << "tesseract read: " << path;
  EXPECT_NE(path.find("disk.img"), std::string::npos) << "tesseract read: " << path;
  EXPECT_EQ(path.find("makineler"), std::string::npos) << "tesseract read: " << path;
  // Eight narrow letters end where eight wide ones do: the keys are monospaced.
  const int narrowEnd = inkRight(*shot, narrow) - narrow.x;
  const int wideEnd = inkRight(*shot, g.rects["widekeys"]) - g.rects["widekeys"].x;
  EXPECT_GT(wideEnd, 40);
  EXPECT_NEAR(narrowEnd, wideEnd, 4) << "the keys are not drawn in a monospaced font";
}

}  // namespace real_display_views
