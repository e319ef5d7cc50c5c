// The demonstration scenes as a capturing tool sees them: the real application started on a real
// X display with each scene, its window lines read from its output and the windows they name
// read off the screen by tesseract. An alert asked as a sheet is listed as the sheet of its
// window, the menu scene opens the status menu where the status area is, and the snapshot
// scenes bring the manager forward as the active window. The pictures stay in the build folder
// as tavrin-scene-<scene>.png.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/library/tests/LibraryTestSupport.h"
#include "platform/testkit/RealDisplay.h"

namespace tavrin_demo_scenes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sceneFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string sceneLower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct WindowLine {
  testkit::ScreenRect rect;
  bool sheet = false;
  std::string title;
};

// "DEMO_WINDOW=<number> <x> <top> <width> <height> [[sheet] ]<title>" lines, in order.
std::vector<WindowLine> windowLines(const std::string& output) {
  std::vector<WindowLine> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEMO_WINDOW=", 0) != 0) continue;
    std::istringstream fields(line.substr(12));
    int number = 0;
    WindowLine w;
    fields >> number >> w.rect.x >> w.rect.y >> w.rect.width >> w.rect.height;
    std::string rest;
    std::getline(fields, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (rest.rfind("[sheet] ", 0) == 0) w.sheet = true, rest.erase(0, 8);
    w.title = rest;
    lines.push_back(w);
  }
  return lines;
}

TEST(TavrinRealDisplayDemoScenes, ScenesShowWhatTheirWindowLinesName) {
  testkit::RealDisplay x(1440, 900);
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "tavrin-demo-scenes";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The fixture VM's snapshots are clones: the snapshot scenes' library goes on a volume that
  // makes them.
  std::string noVolume;
  auto volume = kelto::librarytest::LoopVolume::make("xfs", noVolume);

  struct Scene {
    std::string name;
    std::string parent;      // the window the sheet's line follows; empty: no sheet expected
    std::string sheetWord;   // read in the sheet
    std::string activeName;  // the active window's name holds it (empty: not checked)
  };
  const Scene scenes[] = {
      {"cc-delete", "Kontrol Merkezi", "silinsin", ""},
      // The question on the manager is the active window.
      {"snapmgr-delete", "Anlık Görüntü Yöneticisi", "silinsin", "silinsin mi?"},
      {"snapmgr-revert", "Anlık Görüntü Yöneticisi", "geri", "geri dönülsün mü?"},
      {"snapmgr", "", "", "Anlık Görüntü Yöneticisi"},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.name);
    const bool snapshots = scene.name.rfind("snapmgr", 0) == 0;
    if (snapshots && !volume) {
      std::cout << "[ SKIPPED  ] " << scene.name << ": no XFS volume with reflinks here: " << noVolume << "\n";
      continue;
    }
    const fs::path sceneDir = dir / scene.name;
    fs::create_directories(sceneDir / "home");
    const fs::path tmp = snapshots ? fs::path(*volume / scene.name) : sceneDir;
    fs::create_directories(tmp);
    const std::string out = sceneDir / "app.out";
    const pid_t app = x.spawn({TAVRIN_EXE}, out,
                              {{"KELTO_UI_DEMO", scene.name}, {"TMPDIR", tmp}, {"HOME", sceneDir / "home"}});
    ASSERT_GT(app, 0);
    ASSERT_TRUE(testkit::waitUntil([&] { return sceneFileText(out).find("DEMO_WINDOW=") != std::string::npos; }, 180s))
        << sceneFileText(out);
    // The lines come in one write; a moment for the rest of it.
    std::this_thread::sleep_for(300ms);
    const auto lines = windowLines(sceneFileText(out));
    if (!scene.parent.empty()) {
      size_t parent = lines.size();
      for (size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].sheet && lines[i].title.rfind(scene.parent, 0) == 0) parent = i;
      ASSERT_LT(parent, lines.size()) << sceneFileText(out);
      ASSERT_LT(parent + 1, lines.size()) << "no line after the window's: " << sceneFileText(out);
      const WindowLine& sheet = lines[parent + 1];
      EXPECT_TRUE(sheet.sheet) << sceneFileText(out);
      // The sheet's line says where it is: the screen there shows its question.
      std::string text;
      std::optional<testkit::Screenshot> shot;
      testkit::waitUntil(
          [&] {
            shot = x.screenshot();
            text = shot ? sceneLower(x.readText(*shot, sheet.rect, sceneDir / "sheet-text.png")) : "";
            return text.find(scene.sheetWord) != std::string::npos;
          },
          60s);
      ASSERT_TRUE(shot);
      EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / ("tavrin-scene-" + scene.name + ".png"), sheet.rect));
      EXPECT_NE(text.find(scene.sheetWord), std::string::npos)
          << "the sheet's area does not show \"" << scene.sheetWord << "\"; tesseract read: " << text;
    }
    if (!scene.activeName.empty()) {
      std::string active;
      testkit::waitUntil(
          [&] {
            active = x.xdotool({"getactivewindow", "getwindowname"});
            return active.find(scene.activeName) != std::string::npos;
          },
          30s);
      EXPECT_NE(active.find(scene.activeName), std::string::npos) << "the active window is " << active;
    }
    x.stopProgram(app);
  }
}

// The status menu opened by the scene, with no tray on the display: where the status area is,
// drawn with its commands.
TEST(TavrinRealDisplayDemoScenes, TheMenuSceneOpensTheStatusMenu) {
  testkit::RealDisplay x(1440, 900);
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "tavrin-demo-scene-menu";
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const std::string out = dir / "app.out";
  const auto before = x.windows();
  ASSERT_GT(x.spawn({TAVRIN_EXE}, out, {{"KELTO_UI_DEMO", "menu"}, {"TMPDIR", dir}, {"HOME", dir / "home"}}), 0);
  ASSERT_TRUE(testkit::waitUntil([&] { return sceneFileText(out).find("DEMO_WINDOW=") != std::string::npos; }, 180s))
      << sceneFileText(out);
  // The menu: a window of several rows that bypasses the manager, at the top of the screen.
  std::optional<testkit::ScreenRect> menu;
  testkit::waitUntil(
      [&] {
        for (auto& [id, rect] : x.windows())
          if (!before.count(id) && rect.height >= 60 && rect.y < 60) menu = rect;
        return menu.has_value();
      },
      60s);
  ASSERT_TRUE(menu) << "no menu on the screen";
  EXPECT_GE(menu->x + menu->width, 1440 - 40) << "the menu is not under the status area";
  std::string text;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        text = shot ? sceneLower(x.readText(*shot, *menu, dir / "menu-text.png")) : "";
        return text.find("kontrol merkezi") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-scene-menu.png", *menu));
  for (const char* word : {"kontrol merkezi", "tercihler"})
    EXPECT_NE(text.find(word), std::string::npos) << "the menu does not show \"" << word << "\"; tesseract read: " << text;
}

}  // namespace tavrin_demo_scenes
