// The control center's other windows on a real X display with a window manager, opened as a
// person opens them with xdotool: a menu of the menu bar, a card's context menu and, from it,
// the VM's settings window. Each must be drawn on the screen with its own text (read by
// tesseract). The pictures stay in the build folder as tavrin-window-<kind>.png.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testkit/RealDisplay.h"

namespace tavrin_window_display {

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

class TavrinRealDisplayWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(x_.start(&why)) << why;
    dir_ = fs::path(KELTO_BINARY_DIR) / ("tavrin-windows-" + std::string(
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    out_ = dir_ / "app.out";
    ASSERT_GT(x_.spawn({TAVRIN_EXE}, out_,
                       {{"KELTO_UI_DEMO", "cc"}, {"TMPDIR", dir_}, {"HOME", dir_ / "home"}, {"KELTO_NO_AUTOSTART", "1"}}),
              0);
    ASSERT_TRUE(testkit::waitUntil([&] { return fileText(out_).find("DEMO_WINDOW=") != std::string::npos; }, 180s))
        << fileText(out_);
    auto window = x_.waitForWindow("Kontrol Merkezi");
    ASSERT_TRUE(window) << fileText(out_);
    main_ = *window;
  }

  // Does `gesture` until a new window comes on screen (a loaded machine may lose the first).
  std::optional<testkit::ScreenRect> open(const std::function<void()>& gesture) {
    std::optional<testkit::ScreenRect> shown;
    for (int attempt = 0; attempt < 6 && !shown; ++attempt) {
      auto before = x_.windows();
      gesture();
      shown = x_.waitForNewWindow(before, 20s);
    }
    return shown;
  }

  // Takes the screen until the area shows `word` (drawing may lag on a busy machine); checks
  // that it is drawn and keeps the picture.
  void expectDrawnWithText(const testkit::ScreenRect& area, const std::string& word, const std::string& kind) {
    std::string text;
    std::optional<testkit::Screenshot> shot;
    testkit::waitUntil(
        [&] {
          shot = x_.screenshot();
          text = shot ? x_.readText(*shot, area, dir_ / (kind + "-text.png")) : "";
          return lowerCase(text).find(lowerCase(word)) != std::string::npos;
        },
        90s);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / ("tavrin-window-" + kind + ".png"), area));
    EXPECT_GT(shot->colourCount(area), 8u) << "the " << kind << " is one flat colour";
    EXPECT_NE(lowerCase(text).find(lowerCase(word)), std::string::npos)
        << "the " << kind << " does not show \"" << word << "\"; tesseract read: " << text;
  }

  // Clicks the word where tesseract reads it in the area.
  bool clickText(const testkit::ScreenRect& area, const std::string& word, const std::string& button) {
    std::optional<std::pair<int, int>> at;
    testkit::waitUntil(
        [&] {
          auto shot = x_.screenshot();
          if (shot) at = x_.findText(*shot, area, word, dir_ / "find.png");
          return at.has_value();
        },
        60s);
    if (!at) return false;
    x_.xdotool({"mousemove", "--sync", std::to_string(at->first), std::to_string(at->second)});
    x_.xdotool({"click", button});
    return true;
  }

  testkit::RealDisplay x_;
  fs::path dir_;
  std::string out_;
  testkit::ScreenRect main_;
};

TEST_F(TavrinRealDisplayWindowsTest, AMenuOfTheMenuBarOpensDrawn) {
  // The menu titles sit in the strip at the top of the window.
  const testkit::ScreenRect bar{main_.x, main_.y, main_.width, 30};
  auto menu = open([&] { ASSERT_TRUE(clickText(bar, "Dosya", "1")) << "no \"Dosya\" in the menu bar"; });
  ASSERT_TRUE(menu) << "the menu did not open";
  expectDrawnWithText(*menu, "Listeyi", "menubar-menu");
}

TEST_F(TavrinRealDisplayWindowsTest, ACardsContextMenuAndTheSettingsWindowItOpensAreDrawn) {
  // A card in the middle of the list (the demonstration library fills it).
  const std::string cx = std::to_string(main_.x + main_.width / 2), cy = std::to_string(main_.y + main_.height / 2 + 30);
  auto menu = open([&] {
    x_.xdotool({"mousemove", "--sync", cx, cy});
    x_.xdotool({"click", "3"});
  });
  ASSERT_TRUE(menu) << "no context menu";
  expectDrawnWithText(*menu, "Ayarlar", "context-menu");
  ASSERT_TRUE(clickText(*menu, "Ayarlar", "1"));
  auto settings = x_.waitForWindow(" — Genel");
  ASSERT_TRUE(settings) << fileText(out_);
  expectDrawnWithText(*settings, "Paket", "settings");
}

}  // namespace tavrin_window_display
