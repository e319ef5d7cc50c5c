// The runner's window on a real X display with a window manager: a click on the toolbar's power
// item ("Güç") opens its menu, drawn on the screen with its entries (read by tesseract). The
// picture stays in the build folder as window-power-menu.png.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testkit/RealDisplay.h"

namespace pivla_power_menu_display {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string lowerText(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string outputOf(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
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
  ASSERT_TRUE(window) << outputOf(out);

  // The toolbar lies below the menu bar, in the top strip of the window; the window may still
  // be moving into place when it first shows.
  std::optional<std::pair<int, int>> item;
  std::optional<testkit::ScreenRect> menu;
  for (int attempt = 0; attempt < 6 && !menu; ++attempt) {
    window = x.waitForWindow("Pencere Testi", 60s);
    ASSERT_TRUE(window) << outputOf(out);
    const testkit::ScreenRect strip{window->x, window->y, window->width, 90};
    testkit::waitUntil(
        [&] {
          auto shot = x.screenshot();
          if (shot) item = x.findText(*shot, strip, "Güç", dir / "toolbar.png");
          return item.has_value();
        },
        60s);
    ASSERT_TRUE(item) << "no \"Güç\" in the toolbar";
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
