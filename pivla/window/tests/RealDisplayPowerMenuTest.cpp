// The runner's window on a real X display with a window manager: the toolbar shows its items as
// pictures, and a click on the first of them, the power item, opens its menu, drawn on the
// screen with its entries (read by tesseract). The pictures stay in the build folder as
// window-toolbar.png and window-power-menu.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pivla/window/tests/RealDisplaySupport.h"
#include "platform/testkit/RealDisplay.h"

namespace pivla_power_menu_display {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string lowerText(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool dark(const uint8_t* p) { return p[0] < 100 && p[1] < 100 && p[2] < 100; }

// The centre of the leftmost dark picture in the toolbar row of `strip` (the menu bar above it
// is the band of dark text at the strip's left edge), or none.
std::optional<std::pair<int, int>> firstToolbarPicture(const testkit::Screenshot& shot, testkit::ScreenRect strip) {
  strip = shot.clip(strip);
  int menuBottom = -1;
  for (int y = strip.y; y < strip.y + strip.height; ++y)
    for (int x = strip.x; x < strip.x + std::min(150, strip.width); ++x)
      if (dark(shot.at(x, y))) menuBottom = y;
  if (menuBottom < 0) return std::nullopt;
  // The toolbar's own background runs down its empty left end to the line under it; below
  // lies the guest's picture.
  const int top = menuBottom + 4;
  int bottom = top;
  const int probe = strip.x + 5;
  auto same = [](const uint8_t* a, const uint8_t* b) {
    return std::abs(a[0] - b[0]) < 8 && std::abs(a[1] - b[1]) < 8 && std::abs(a[2] - b[2]) < 8;
  };
  while (bottom < strip.y + strip.height && same(shot.at(probe, bottom), shot.at(probe, top))) ++bottom;
  if (bottom - top < 12) return std::nullopt;
  auto columnDark = [&](int x, int* minY, int* maxY) {
    bool any = false;
    for (int y = top; y < bottom; ++y)
      if (dark(shot.at(x, y))) {
        any = true;
        *minY = std::min(*minY, y);
        *maxY = std::max(*maxY, y);
      }
    return any;
  };
  int minY = bottom, maxY = top, left = -1, right = -1;
  for (int x = strip.x; x < strip.x + strip.width; ++x) {
    if (columnDark(x, &minY, &maxY)) {
      if (left < 0) left = x;
      right = x;
    } else if (left >= 0 && x - right > 2) {
      break;  // the picture ends; a gap before its menu arrow
    }
  }
  // A picture is at least a few pixels across; one dark pixel is noise.
  if (left < 0 || right - left < 6 || maxY - minY < 6) return std::nullopt;
  return std::pair<int, int>{(left + right) / 2, (minY + maxY) / 2};
}

TEST(WindowRealDisplayPowerMenuTest, ThePowerItemOpensItsMenuDrawn) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "window-power-menu";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", dir / "vars.fd");
  const std::string out = dir / "runner.out";
  ASSERT_GT(x.spawn({PIVLA_EXE, "uefi"}, out,
                    {{"QT_QPA_PLATFORM", "xcb"}, {"HV_WINDOW", "1"}, {"HV_NET", "none"}, {"HV_MEM", "1024"},
                     {"HV_VARS", dir / "vars.fd"}, {"HV_PREVIEW", dir / "preview.png"}, {"HV_SHUTDOWN_TIMEOUT", "2"},
                     {"HV_ISO", ""}, {"HV_DISK", ""}, {"HV_FRAME_PRESENTER", ""}, {"HV_NAME", "Pencere Testi"},
                     {"HV_CONTROL", dir / "control"}, {"HOME", dir}}),
            0);
  auto window = x.waitForWindow("Pencere Testi", 300s);
  ASSERT_TRUE(window) << pivla::realdisplay::outputOf(out);

  // The toolbar lies below the menu bar, in the top strip of the window; the window may still
  // be moving into place when it first shows. Its items are pictures without labels, after a
  // flexible space and the two grey activity lights: the first dark picture is the power item.
  std::optional<std::pair<int, int>> item;
  std::optional<testkit::ScreenRect> menu;
  for (int attempt = 0; attempt < 6 && !menu; ++attempt) {
    // The window is looked up on every try: a window manager that places it late moves it
    // after it first showed, and a strip read at the old place never holds the toolbar.
    testkit::waitUntil(
        [&] {
          window = x.waitForWindow("Pencere Testi", 5s);
          if (!window) return false;
          const testkit::ScreenRect strip{window->x, window->y, window->width, 90};
          auto shot = x.screenshot();
          if (shot) item = firstToolbarPicture(*shot, strip);
          if (item) shot->writePNG(fs::path(KELTO_BINARY_DIR) / "window-toolbar.png", strip);
          return item.has_value();
        },
        120s);
    ASSERT_TRUE(window) << pivla::realdisplay::outputOf(out);
    ASSERT_TRUE(item) << "no picture in the toolbar";
    auto before = x.windows();
    x.xdotool({"mousemove", "--sync", std::to_string(item->first), std::to_string(item->second)});
    x.xdotool({"click", "1"});
    menu = x.waitForNewWindow(before, 20s);
  }
  ASSERT_TRUE(menu) << "the power menu did not open";

  std::string text;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        text = shot ? x.readText(*shot, *menu, dir / "menu-text.png") : "";
        return lowerText(text).find("yeniden") != std::string::npos;
      },
      90s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "window-power-menu.png", *menu));
  EXPECT_GT(shot->colourCount(*menu), 8u) << "the power menu is one flat colour";
  EXPECT_NE(lowerText(text).find("yeniden"), std::string::npos) << "tesseract read: " << text;
}

}  // namespace pivla_power_menu_display
