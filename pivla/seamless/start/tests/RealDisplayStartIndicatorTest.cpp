// The seamless start indicator on a real X display with a window manager: no frame of the
// manager around it (it has no title bar), its name and button drawn, and a person drags it by its
// background.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/ReadFile.h"
#include "platform/testkit/RealDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RealDisplayStartIndicatorTest, UnframedDrawnAndMovedByItsBackground) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "start-indicator-real-display";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string out = dir / "demo.out";
  const auto before = x.windows();
  ASSERT_GT(x.spawn({START_INDICATOR_DEMO}, out, {{"HOME", dir}}), 0);
  ASSERT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("ready\n") != std::string::npos; }, 120s))
      << base::testing::readText(out);
  auto newWindow = [&]() -> std::optional<testkit::ScreenRect> {
    for (const auto& [id, r] : x.windows())
      if (!before.count(id) && r.width > 100 && r.height > 50) return r;
    return std::nullopt;
  };
  std::optional<testkit::ScreenRect> frame;
  testkit::waitUntil([&] { return (frame = newWindow()).has_value(); }, 60s);
  ASSERT_TRUE(frame);
  // The manager's window is the panel's own 360 × 84: no title bar, no border.
  EXPECT_EQ(frame->width, 360);
  EXPECT_EQ(frame->height, 84);
  std::string text;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        if (!shot) return false;
        // The name, the status and the button, above the bar.
        text = x.readText(*shot, {frame->x, frame->y, frame->width, frame->height * 3 / 5}, (dir / "text.png").string());
        return text.find("Ofis") != std::string::npos && text.find("Göster") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(shot);
  shot->writePNG((fs::path(KELTO_BINARY_DIR) / "start-indicator.png").string(), *frame);
  EXPECT_NE(text.find("Ofis"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(text.find("Göster"), std::string::npos) << "tesseract read: " << text;

  // Dragged by its background left of the icon: it follows the pointer. The window manager does
  // the move and takes the pointer only when it reads the panel's request, so on a busy machine
  // the first motions can come before that and move nothing; the pointer is nudged until the panel
  // moves, and from there the panel must keep the pointer's place on it.
  int px = frame->x + 6, py = frame->y + frame->height / 2;
  auto pointTo = [&](int toX, int toY) {
    px = toX;
    py = toY;
    x.xdotool({"mousemove", "--sync", std::to_string(px), std::to_string(py)});
  };
  pointTo(px, py);
  x.xdotool({"mousedown", "1"});
  std::optional<testkit::ScreenRect> moved;
  ASSERT_TRUE(testkit::waitUntil(
      [&] {
        pointTo(px - 2, py + 3);
        moved = newWindow();
        return moved && (moved->x != frame->x || moved->y != frame->y);
      },
      30s));
  // Where the pointer holds the panel, once the manager has caught up with the pointer.
  testkit::waitUntil(
      [&] {
        const auto last = moved;
        std::this_thread::sleep_for(200ms);
        moved = newWindow();
        return moved && last && moved->x == last->x && moved->y == last->y;
      },
      30s);
  ASSERT_TRUE(moved);
  const int holdX = px - moved->x, holdY = py - moved->y;
  const int startX = moved->x, startY = moved->y;
  for (int step = 1; step <= 6; ++step) pointTo(px - 20, py + 30);
  x.xdotool({"mouseup", "1"});
  auto follows = [&] {
    return (moved = newWindow()) && std::abs(moved->x - (px - holdX)) <= 12 && std::abs(moved->y - (py - holdY)) <= 12;
  };
  testkit::waitUntil(follows, 30s);
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->x, px - holdX, 12);
  EXPECT_NEAR(moved->y, py - holdY, 12);
  // The six steps themselves moved it, not only the nudges.
  EXPECT_LE(moved->x, startX - 100);
  EXPECT_GE(moved->y, startY + 160);
}

}  // namespace
