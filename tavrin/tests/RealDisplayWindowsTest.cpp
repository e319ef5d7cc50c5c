// The control center's other windows on a real X display with a window manager, opened as a
// person opens them with xdotool: a menu of the menu bar, a card's context menu and, from it,
// the VM's settings window. Each must be drawn on the screen with its own text (read by
// tesseract). The pictures stay in the build folder as tavrin-window-<kind>.png.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

  // Does `gesture` until a new menu comes on screen (a loaded machine may lose the first). A
  // menu holds several rows; a shorter new window is the tool tip of the item under the pointer,
  // which a slow machine may show first.
  std::optional<testkit::ScreenRect> open(const std::function<void()>& gesture) {
    std::optional<testkit::ScreenRect> shown;
    for (int attempt = 0; attempt < 6 && !shown; ++attempt) {
      auto before = x_.windows();
      gesture();
      testkit::waitUntil(
          [&] {
            for (auto& [id, rect] : x_.windows())
              if (!before.count(id) && rect.height >= 60) shown = rect;
            return shown.has_value();
          },
          20s);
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

// The demonstration shows the second card hovered, the first one selected. The pointer put on
// the first card's settings button brings out that card's row, with a stronger face under the
// pointer than beside it, and the second card's row goes. Points are pixels here: the cards are
// 16 in from the window's sides, 136 high with 8 between; the row of five 32-point buttons 8
// apart ends 14 before the card's right edge, centred on the card's height.
TEST_F(TavrinRealDisplayWindowsTest, TheButtonUnderThePointerHasTheStrongerFaceOnItsCardOnly) {
  const int cardRight = main_.x + main_.width - 16;
  const int settingsX = cardRight - 14 - 32 - 8 - 16, moreX = cardRight - 14 - 16;
  auto level = [](const std::array<uint8_t, 3>& p) { return int(p[0]) + int(p[1]) + int(p[2]); };
  // The first card's top: the first line below the menu bar where the card's tinted background
  // (beside its left edge, where the tool bar holds nothing) parts from the list's margin.
  auto firstCardTop = [&](const testkit::Screenshot& shot) -> std::optional<int> {
    for (int y = main_.y + 20; y < main_.y + main_.height / 2; ++y)
      if (std::abs(level(shot.pixel(main_.x + 20, y)) - level(shot.pixel(main_.x + 4, y))) > 12) return y;
    return std::nullopt;
  };
  // A face's ring: left of the symbol, inside the circle.
  auto ring = [&](const testkit::Screenshot& shot, int x, int y) { return level(shot.pixel(x - 12, y)); };
  std::optional<testkit::Screenshot> shot;
  std::optional<int> top;
  int under = 0, beside = 0, secondFace = 0, secondCard = 0;
  testkit::waitUntil(
      [&] {
        shot = x_.screenshot();
        if (!shot || !(top = firstCardTop(*shot))) return false;
        // Moved again each time: a busy program may miss a move. The corner's curve puts the
        // line found a little below the top, well within a button's radius.
        const int firstMiddleY = *top + 68, secondMiddleY = firstMiddleY + 136 + 8;
        x_.xdotool({"mousemove", "--sync", std::to_string(settingsX - 20), std::to_string(firstMiddleY - 30)});
        x_.xdotool({"mousemove", "--sync", std::to_string(settingsX), std::to_string(firstMiddleY)});
        std::this_thread::sleep_for(300ms);
        shot = x_.screenshot();
        if (!shot) return false;
        under = ring(*shot, settingsX, firstMiddleY);
        beside = ring(*shot, moreX, firstMiddleY);
        secondFace = ring(*shot, settingsX, secondMiddleY);
        secondCard = level(shot->pixel(settingsX - 12, secondMiddleY - 24));
        return std::abs(under - beside) > 12 && std::abs(secondFace - secondCard) <= 6;
      },
      90s);
  ASSERT_TRUE(shot);
  ASSERT_TRUE(top) << "no card found below the bars";
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-card-hover.png",
                             testkit::ScreenRect{main_.x, main_.y, main_.width, *top - main_.y + 2 * 144}));
  EXPECT_GT(std::abs(under - beside), 12) << "the face under the pointer (" << under
                                          << ") looks like the one beside it (" << beside << ")";
  EXPECT_LE(std::abs(secondFace - secondCard), 6)
      << "the second card still shows its row (" << secondFace << " on a card of " << secondCard << ")";

  // Straight out of the window from the button: the row goes with the pointer.
  const int firstMiddleY = *top + 68;
  int face = 0, card = 0;
  testkit::waitUntil(
      [&] {
        x_.xdotool({"mousemove", "--sync", std::to_string(main_.x + main_.width + 60), std::to_string(firstMiddleY)});
        std::this_thread::sleep_for(300ms);
        shot = x_.screenshot();
        if (!shot) return false;
        face = ring(*shot, settingsX, firstMiddleY);
        card = level(shot->pixel(settingsX - 12, firstMiddleY - 24));
        return std::abs(face - card) <= 6;
      },
      30s);
  EXPECT_LE(std::abs(face - card), 6) << "the row stays after the pointer left the window (" << face << " on "
                                      << card << ")";
}

}  // namespace tavrin_window_display
