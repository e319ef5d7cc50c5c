// The layer's effects as a person sees them on a real X display with a window manager: a card's
// shadow below it, a dashed border, a sidebar material, a view fading out (eased) and a view
// moving across, each caught part-way and at its end. The pictures stay in the build folder as
// ui-effects-<part>.png.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/ReadFile.h"
#include "platform/testkit/RealDisplay.h"

namespace real_display_effects {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads lines such as "rect card 40 60 200 120" into a map from name to rectangle. A line with too
// few words or a non-number, such as "ready", fails extraction and is skipped; a repeated name
// keeps its last rectangle.
std::map<std::string, testkit::ScreenRect> rects(const std::string& out) {
  std::map<std::string, testkit::ScreenRect> m;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag, name;
    testkit::ScreenRect r;
    if (words >> tag >> name >> r.x >> r.y >> r.width >> r.height && tag == "rect") m[name] = r;
  }
  return m;
}

// Averages each channel over the area, after clipping it to the screenshot so that no pixel
// outside is read. An empty area gives 0, 0, 0, because the divisor is held at 1 or more.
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

// The low green and blue limits make this fail for red mixed with white: half of each is about
// 255, 127, 127. It therefore accepts a square only while it is nearly opaque.
bool red(const uint8_t* p) { return p[0] > 180 && p[1] < 60 && p[2] < 60; }
bool blue(const uint8_t* p) { return p[2] > 170 && p[0] < 90; }

// The mean x of the red pixels in an area; none without any.
std::optional<double> redCentre(const testkit::Screenshot& shot, testkit::ScreenRect area) {
  area = shot.clip(area);
  double sum = 0;
  size_t n = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      if (red(shot.at(x, y))) sum += x, ++n;
  // Fewer than 50 red pixels count as none, so a few stray ones do not produce a centre, and the
  // division below never sees zero.
  if (n < 50) return std::nullopt;
  return sum / double(n);
}

// Each test gets its own display and its own run of the gallery program. The program's output file
// carries both the rectangles that tell the tests where to look and the lines that announce the
// end of an animation.
class RealDisplayEffectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(x.start(&why)) << why;
    // An output file left by an earlier run could already hold "ready" and end the wait below too
    // soon.
    fs::remove_all(dir);
    fs::create_directories(dir);
    pid_t pid = x.spawn({UI_EFFECTS_GALLERY}, out, {{"HOME", dir}, {"XDG_CONFIG_HOME", dir / "config"}});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("\nready\n") != std::string::npos; }, 120s))
        << base::testing::readText(out);
    // Parsed only after "ready" was seen, when the program has printed its rectangles.
    r = rects(base::testing::readText(out));
    // The tests look up seven names with operator[], which would quietly insert a default
    // rectangle for a missing one. The count catches that before any test body runs, since a fatal
    // failure in SetUp skips the body.
    ASSERT_EQ(r.size(), 7u) << base::testing::readText(out);
  }
  void click(testkit::ScreenRect area) {
    // --sync waits for the pointer to arrive, so the click that follows lands in the middle of the
    // area.
    x.xdotool({"mousemove", "--sync", std::to_string(area.x + area.width / 2), std::to_string(area.y + area.height / 2)});
    x.xdotool({"click", "1"});
  }
  // Returns the very screenshot that satisfied the condition, so later measurements are made on
  // the same frame. A failed screenshot is just tried again; running out of time gives nullopt.
  std::optional<testkit::Screenshot> shotWhen(const std::function<bool(const testkit::Screenshot&)>& ok,
                                              std::chrono::milliseconds limit) {
    std::optional<testkit::Screenshot> shot;
    if (!testkit::waitUntil([&] { return (shot = x.screenshot()) && ok(*shot); }, limit)) return std::nullopt;
    return shot;
  }
  fs::path png(const std::string& part) const { return fs::path(KELTO_BINARY_DIR) / ("ui-effects-" + part + ".png"); }

  testkit::RealDisplay x;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) /
                       (std::string("ui-effects-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Built from dir, so it has to stay declared after it.
  const std::string out = dir / "gallery.out";
  std::map<std::string, testkit::ScreenRect> r;
};

TEST_F(RealDisplayEffectsTest, AShadowADashedBorderAndAMaterialAreDrawn) {
  const auto card = r["card"], paper = r["paper"], dashed = r["dashed"], sidebar = r["sidebar"];
  auto shot = shotWhen(
      [&](const testkit::Screenshot& s) {
        return blue(s.at(card.x + card.width / 2, card.y + card.height / 2)) &&
               s.pixel(dashed.x + dashed.width / 2, dashed.y + dashed.height / 2)[0] > 240;
      },
      90s);
  ASSERT_TRUE(shot) << "the gallery never showed its card";
  EXPECT_TRUE(shot->writePNG(png("static"), testkit::ScreenRect{sidebar.x, sidebar.y, 760, 420}));

  // The shadow: dark just below the card (it falls 10 points down), white far below it, and
  // lighter above the card than below it.
  const int mid = card.x + card.width / 2;
  // With a card at y 100 and 80 high, this strip covers rows 184 to 189, and the one above the
  // card covers rows 95 to 97.
  const auto below = meanColour(*shot, {mid - 20, card.y + card.height + 4, 40, 6});
  const auto above = meanColour(*shot, {mid - 20, card.y - 5, 40, 3});
  const auto far = meanColour(*shot, {mid - 20, paper.y + paper.height - 12, 40, 6});
  EXPECT_LT(below[0], 215) << "no shadow below the card";
  EXPECT_GT(above[0], below[0] + 15);
  EXPECT_GT(far[0], 248) << "the shadow reaches too far";

  // The dashed border: its top line alternates between drawn and left out.
  int runs = 0, dark = 0, n = 0;
  bool wasDark = false;
  for (int px = dashed.x + 20; px < dashed.x + dashed.width - 20; ++px, ++n) {
    const bool d = shot->pixel(px, dashed.y + 1)[0] < 100;
    dark += d;
    // The first pixel only sets wasDark; without the position check, a line starting inside a dash
    // would count one change too many. Each 20-point period adds two changes.
    if (d != wasDark && px > dashed.x + 20) ++runs;
    wasDark = d;
  }
  EXPECT_GE(runs, 12) << "the border is not dashed";
  // Accepts a dark share from 0.45 to 0.75.
  EXPECT_NEAR(double(dark) / n, 12.0 / 20, 0.15) << "12 points drawn of every 20";

  // The sidebar material of the light appearance, opaque behind the window.
  const auto material = meanColour(*shot, {sidebar.x + 10, sidebar.y + 10, sidebar.width - 20, sidebar.height - 20});
  // The target is 229.5 in each channel, so a tinted grey fails as well as one too light or too
  // dark.
  for (double c : material) EXPECT_NEAR(c, 0.90 * 255, 8);
}

TEST_F(RealDisplayEffectsTest, AnEasedFadeAndAMovingViewArePaintedPartWayAndAtTheirEnd) {
  const auto fading = r["fading"], moving = r["moving"];
  const testkit::ScreenRect inner{fading.x + 20, fading.y + 15, fading.width - 40, fading.height - 30};
  const testkit::ScreenRect below{fading.x + 20, fading.y + fading.height + 6, fading.width - 40, 6};
  auto before = shotWhen([&](const testkit::Screenshot& s) { return red(s.at(inner.x + 5, inner.y + 5)); }, 90s);
  ASSERT_TRUE(before);
  // Both references come from one screenshot taken before the click: the full square, and the bare
  // background just below it that the fade has to end on.
  const auto opaque = meanColour(*before, inner), ground = meanColour(*before, below);

  click(fading);
  auto midFade = shotWhen(
      [&](const testkit::Screenshot& s) {
        // The output is read after the screenshot was taken, so if the line is still absent, the
        // picture dates from before the end was announced.
        if (base::testing::readText(out).find("\nfaded\n") != std::string::npos) return false;
        const auto c = meanColour(s, inner);
        const double redness = c[0] - c[1];
        // Red minus green measures how much of the square is left. For pure red on white it runs
        // from 255 down to 0, and values between 25 and 230 count as part-way.
        return redness < opaque[0] - opaque[1] - 25 && redness > ground[0] - ground[1] + 25;
      },
      30s);
  ASSERT_TRUE(midFade) << "no screenshot showed the square part-way through its fade";
  EXPECT_TRUE(midFade->writePNG(png("fade-mid"), fading));
  ASSERT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("\nfaded\n") != std::string::npos; }, 60s));
  auto faded = shotWhen(
      [&](const testkit::Screenshot& s) {
        const auto c = meanColour(s, inner);
        return std::abs(c[0] - ground[0]) < 6 && std::abs(c[1] - ground[1]) < 6 && std::abs(c[2] - ground[2]) < 6;
      },
      30s);
  ASSERT_TRUE(faded) << "the square did not fade into the background";
  EXPECT_TRUE(faded->writePNG(png("fade-end"), fading));

  // The moving square: from its place 300 points to the right, seen between the two.
  const testkit::ScreenRect track{moving.x - 10, moving.y, 300 + moving.width + 20, moving.height};
  // For a square at x 100 and 60 wide, start is 130 and end is 430; the mid-way picture needs a
  // centre between 170 and 390.
  const double start = moving.x + moving.width / 2.0, end = start + 300;
  click(moving);
  auto midMove = shotWhen(
      [&](const testkit::Screenshot& s) {
        if (base::testing::readText(out).find("\nmoved\n") != std::string::npos) return false;
        auto c = redCentre(s, track);
        return c && *c > start + 40 && *c < end - 40;
      },
      30s);
  ASSERT_TRUE(midMove) << "no screenshot showed the square on its way";
  EXPECT_TRUE(midMove->writePNG(png("move-mid"), track));
  ASSERT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("\nmoved\n") != std::string::npos; }, 60s));
  auto moved = shotWhen(
      [&](const testkit::Screenshot& s) {
        auto c = redCentre(s, track);
        return c && std::abs(*c - end) < 3;
      },
      30s);
  ASSERT_TRUE(moved) << "the square did not arrive 300 points to the right";
  EXPECT_TRUE(moved->writePNG(png("move-end"), track));
  // The arrival check looks at the mean position only, so the old place is searched separately for
  // red.
  EXPECT_FALSE(redCentre(*moved, {moving.x, moving.y, moving.width, moving.height})) << "nothing left behind";
}

TEST_F(RealDisplayEffectsTest, ANewPictureDissolvesIntoTheOldOne) {
  const auto area = r["dissolving"];
  const testkit::ScreenRect inner{area.x + 15, area.y + 15, area.width - 30, area.height - 30};
  auto before = shotWhen([&](const testkit::Screenshot& s) { return red(s.at(inner.x + 5, inner.y + 5)); }, 90s);
  ASSERT_TRUE(before) << "the red picture is not drawn";
  click(area);
  // Part-way: as much red as blue has gone and come, both well away from either picture.
  auto mid = shotWhen(
      [&](const testkit::Screenshot& s) {
        if (base::testing::readText(out).find("\ndissolved\n") != std::string::npos) return false;
        const auto c = meanColour(s, inner);
        // An even mix of pure red and blue is about 128, 0, 128 and passes; either picture alone
        // fails, having one channel near 255 and another near 0.
        return c[0] > 60 && c[0] < 190 && c[2] > 60 && c[2] < 190;
      },
      30s);
  ASSERT_TRUE(mid) << "no screenshot showed the two pictures mixed";
  EXPECT_TRUE(mid->writePNG(png("dissolve-mid"), area));
  const auto m = meanColour(*mid, inner);
  // Fading through a light background instead of directly between the pictures would raise green
  // as well.
  EXPECT_LT(m[1], 60) << "a dissolve of red and blue has no green";
  ASSERT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("\ndissolved\n") != std::string::npos; }, 60s));
  // blue() lets red reach 89 at a single pixel, so the mean over the whole inner area sets the
  // tighter limit on what remains of the old picture.
  auto done = shotWhen([&](const testkit::Screenshot& s) { return blue(s.at(inner.x + 5, inner.y + 5)) && meanColour(s, inner)[0] < 40; }, 30s);
  ASSERT_TRUE(done) << "the blue picture did not come in whole";
  EXPECT_TRUE(done->writePNG(png("dissolve-end"), area));
}

}  // namespace real_display_effects
