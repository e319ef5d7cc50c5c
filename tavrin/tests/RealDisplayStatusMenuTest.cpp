// The menu-bar item on a real X display: a freedesktop tray (trayer) holds the application's
// icon, a right click opens its menu as a person opens it, and the menu must be drawn with the
// VMs of the demonstration library and the fixed commands (read by tesseract), and a VM's
// submenu with its commands and their symbols. The pictures stay in the build folder as
// tavrin-status-menu.png and tavrin-status-submenu.png.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testkit/RealDisplay.h"

namespace tavrin_status_display {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string lowerCase(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Pixels of the area dark enough to be ink (symbols drawn in the text colour).
size_t darkPixels(const testkit::Screenshot& shot, testkit::ScreenRect area) {
  size_t n = 0;
  const auto r = shot.clip(area);
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) {
      const uint8_t* p = shot.at(x, y);
      if (p[0] < 110 && p[1] < 110 && p[2] < 110) ++n;
    }
  return n;
}

TEST(TavrinRealDisplayStatusMenu, TheTrayIconsMenuShowsTheVMsAndTheirCommandsWithSymbols) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "tavrin-status-menu";
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  // The tray first: the application looks for one when it makes its status item.
  // On a loaded machine the tray has been seen to start without ever showing its panel (alone
  // it shows it at once): one that shows none in a minute is replaced.
  std::optional<testkit::ScreenRect> panel;
  for (int attempt = 0; attempt < 3 && !panel; ++attempt) {
    const pid_t tray = x.spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                "28", "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"},
                               dir / "trayer.out");
    ASSERT_GT(tray, 0);
    panel = x.waitForWindow("^panel$", 60s);
    if (!panel) ::kill(tray, SIGKILL);  // the display reaps it with its other children
  }
  ASSERT_TRUE(panel) << fileText(dir / "trayer.out");
  const std::string out = dir / "app.out";
  ASSERT_GT(x.spawn({TAVRIN_EXE}, out,
                    {{"KELTO_UI_DEMO", "cc"}, {"TMPDIR", dir}, {"HOME", dir / "home"}, {"KELTO_NO_AUTOSTART", "1"}}),
            0);
  ASSERT_TRUE(testkit::waitUntil([&] { return fileText(out).find("DEMO_WINDOW=") != std::string::npos; }, 180s))
      << fileText(out);
  // The scene has set its states (one VM running, one paused) by the time it names its window.

  std::optional<testkit::ScreenRect> menu;
  for (int attempt = 0; attempt < 6 && !menu; ++attempt) {
    // The panel grows to hold the icon; its right end is where the icon sits.
    auto now = x.waitForWindow("^panel$");
    ASSERT_TRUE(now);
    auto before = x.windows();
    x.xdotool({"mousemove", "--sync", std::to_string(now->x + now->width - 12), std::to_string(now->y + now->height / 2)});
    x.xdotool({"click", "3"});
    menu = x.waitForNewWindow(before, 20s);
  }
  ASSERT_TRUE(menu) << "the tray icon opened no menu";

  std::string text;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        text = shot ? lowerCase(x.readText(*shot, *menu, dir / "menu-text.png")) : "";
        return text.find("kontrol merkezi") != std::string::npos && text.find("windows 11") != std::string::npos;
      },
      90s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-status-menu.png", *menu));
  for (const char* word : {"fedora workstation", "ubuntu", "windows 11", "yeni sanal makine", "kontrol merkezi", "tercihler"})
    EXPECT_NE(text.find(word), std::string::npos) << "the menu does not show \"" << word << "\"; tesseract read: " << text;
  // The states the scene set: one VM running, one paused.
  EXPECT_NE(text.find("duraklat"), std::string::npos) << text;
  // "Yeni Sanal Makine…" and "Kontrol Merkezi'ni Aç" carry their symbols in the icon column.
  const testkit::ScreenRect iconColumn{menu->x + 2, menu->y, 22, menu->height};
  const size_t topInk = darkPixels(*shot, iconColumn);
  EXPECT_GE(topInk, 20u) << "no symbols in the menu's icon column";

  // A VM's submenu: its commands with their symbols.
  std::optional<std::pair<int, int>> row;
  std::optional<testkit::Screenshot> rowShot;
  testkit::waitUntil(
      [&] {
        rowShot = x.screenshot();
        if (rowShot) row = x.findText(*rowShot, *menu, "Fedora", dir / "find.png");
        return row.has_value();
      },
      60s);
  ASSERT_TRUE(row) << "no \"Fedora\" row in the menu";
  // The VM's title: the name in black, then its status in the grey of secondary text. Along the
  // row (short of the submenu arrow) grey ink goes on well past the last black ink.
  {
    int blackEnd = -1, inkEnd = -1;
    const auto band = rowShot->clip({row->first, row->second - 6, menu->x + menu->width - 30 - row->first, 13});
    for (int y = band.y; y < band.y + band.height; ++y)
      for (int px = band.x; px < band.x + band.width; ++px) {
        const uint8_t* p = rowShot->at(px, y);
        const int v = std::max({p[0], p[1], p[2]});
        if (v < 60) blackEnd = std::max(blackEnd, px);
        if (v < 170) inkEnd = std::max(inkEnd, px);
      }
    EXPECT_GE(blackEnd, 0) << "no black name in the row";
    EXPECT_GT(inkEnd, blackEnd + 20) << "the status after the name is not drawn in grey";
  }
  std::optional<testkit::ScreenRect> sub;
  for (int attempt = 0; attempt < 6 && !sub; ++attempt) {
    auto before = x.windows();
    x.xdotool({"mousemove", "--sync", std::to_string(row->first), std::to_string(row->second)});
    x.xdotool({"click", "1"});
    sub = x.waitForNewWindow(before, 20s);
  }
  ASSERT_TRUE(sub) << "the VM's submenu did not open";
  std::string subText;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        subText = shot ? lowerCase(x.readText(*shot, *sub, dir / "submenu-text.png")) : "";
        return subText.find("anlık görüntü al") != std::string::npos;
      },
      90s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-status-submenu.png", *sub));
  // (Disabled items are drawn grey, which tesseract may not read; these are enabled.)
  for (const char* word : {"duraklat", "durdur", "pencereyi", "anlık görüntü al", "ayarlar", "finder"})
    EXPECT_NE(subText.find(word), std::string::npos) << "the submenu does not show \"" << word << "\"; tesseract read: " << subText;
  // Every enabled command row has its symbol: six of them, far more ink than the top menu's two.
  const size_t ink = darkPixels(*shot, {sub->x + 2, sub->y, 22, sub->height});
  EXPECT_GE(ink, 2 * topInk) << "the commands carry no symbols";
}

}  // namespace tavrin_status_display
