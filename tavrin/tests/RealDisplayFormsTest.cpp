// Forms as a person sees them, on a real X display: the real application opened on a
// demonstration scene, its window read by tesseract. The new-VM assistant's resources page shows
// its host note between the network pop-up and the footer, with its checks silent and speaking,
// on a desktop's screen and a laptop's; the snapshot properties sheet puts "Açıklama:" on the
// first line of the notes box. The pictures stay in the build folder as tavrin-form-<name>.png.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/library/tests/LibraryTestSupport.h"
#include "platform/testkit/RealDisplay.h"

namespace tavrin_forms_display {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string formsFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class TavrinRealDisplayFormsTest : public ::testing::Test {
 protected:
  // Starts the application with `scene` on a screen of that size and waits for `title`'s window.
  std::optional<testkit::ScreenRect> open(testkit::RealDisplay& x, const std::string& scene, const std::string& title,
                                          const std::string& tmp = {}) {
    std::string why;
    EXPECT_TRUE(x.start(&why)) << why;
    dir_ = fs::path(KELTO_BINARY_DIR) / ("tavrin-forms-" + scene + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    if (!tmp.empty()) fs::create_directories(tmp);
    const std::string out = dir_ / "app.out";
    EXPECT_GT(x.spawn({TAVRIN_EXE}, out,
                      {{"KELTO_UI_DEMO", scene}, {"TMPDIR", tmp.empty() ? dir_.string() : tmp}, {"HOME", dir_ / "home"}}),
              0);
    EXPECT_TRUE(testkit::waitUntil([&] { return formsFileText(out).find("DEMO_WINDOW=") != std::string::npos; }, 180s))
        << formsFileText(out);
    return x.waitForWindow(title, 60s);
  }

  // Where tesseract reads each word in the area, read again until all are there.
  std::map<std::string, std::pair<int, int>> find(testkit::RealDisplay& x, const testkit::ScreenRect& area,
                                                  const std::vector<std::string>& words, const std::string& name) {
    std::map<std::string, std::pair<int, int>> at;
    std::optional<testkit::Screenshot> shot;
    testkit::waitUntil(
        [&] {
          shot = x.screenshot();
          if (!shot) return false;
          for (const auto& w : words)
            if (!at.count(w))
              if (auto p = x.findText(*shot, area, w, dir_ / (name + "-find.png"))) at[w] = *p;
          return at.size() == words.size();
        },
        90s);
    if (shot) shot->writePNG(fs::path(KELTO_BINARY_DIR) / ("tavrin-form-" + name + ".png"), area);
    return at;
  }

  void expectTheHostNoteShows(int width, int height, const std::string& scene) {
    SCOPED_TRACE(scene + " on " + std::to_string(width) + "x" + std::to_string(height));
    testkit::RealDisplay x(width, height);
    auto window = open(x, scene, "Yeni Sanal Makine Sihirbazı");
    ASSERT_TRUE(window);
    const std::string name = scene + "-" + std::to_string(width);
    auto at = find(x, *window, {"Ağ:", "Vazgeç"}, name);
    ASSERT_TRUE(at.count("Ağ:")) << "no \"Ağ:\" on the page";
    ASSERT_TRUE(at.count("Vazgeç")) << "no footer";
    // The band below the network row down to the footer (60 points at the bottom) shows the note.
    const int top = at["Ağ:"].second + 12, bottom = window->y + window->height - 60;
    ASSERT_GT(bottom, top);
    const testkit::ScreenRect band{window->x, top, window->width, bottom - top};
    std::string text;
    testkit::waitUntil(
        [&] {
          auto shot = x.screenshot();
          text = shot ? x.readText(*shot, band, dir_ / (name + "-band.png")) : "";
          return text.find("Bu Mac") != std::string::npos;
        },
        60s);
    EXPECT_NE(text.find("Bu Mac"), std::string::npos)
        << "the host note is not between \"Ağ:\" and the footer; tesseract read: " << text;
  }

  fs::path dir_;
  int counter_ = 0;
};

TEST_F(TavrinRealDisplayFormsTest, TheHostNoteShowsBetweenTheNetworkRowAndTheFooterOnADesktopScreen) {
  expectTheHostNoteShows(1440, 900, "wizard-3");
}

// A laptop's screen, with the disk check speaking ("err": 8000 GB).
TEST_F(TavrinRealDisplayFormsTest, TheHostNoteShowsBetweenTheNetworkRowAndTheFooterOnALaptopScreen) {
  expectTheHostNoteShows(1280, 800, "wizard-3-err");
}

TEST_F(TavrinRealDisplayFormsTest, TheNotesCaptionStandsOnTheNotesFirstLine) {
  std::string why;
  auto volume = kelto::librarytest::LoopVolume::make("xfs", why);
  if (!volume) GTEST_SKIP() << "no XFS volume with reflinks here (the fixture's snapshots are clones): " << why;
  testkit::RealDisplay x(1440, 900);
  auto manager = open(x, "snapmgr-props", "Anlık Görüntü Yöneticisi", *volume / "tmp");
  ASSERT_TRUE(manager);
  // The sheet hangs from the manager's top; the fixture snapshot's notes begin "Microsoft 365".
  auto at = find(x, *manager, {"Açıklama:", "Microsoft"}, "notes");
  ASSERT_TRUE(at.count("Açıklama:") && at.count("Microsoft")) << "the caption or the notes are not on the screen";
  // Both words sit on one line: their middles lie within a few pixels (the box is 110 high).
  EXPECT_LE(std::abs(at["Açıklama:"].second - at["Microsoft"].second), 4);
  EXPECT_LT(at["Açıklama:"].first, at["Microsoft"].first);
}

}  // namespace tavrin_forms_display
