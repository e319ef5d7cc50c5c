// The Tavrin windows on a real X display: Xvfb with a window manager, the windows in a process
// of their own, a picture from the server's screen of every assistant page, the snapshot
// manager and the settings pages (kept in the build folder as test artefacts), the sharing page's
// folder table header read and its column edges dragged with xdotool, the send-key editor's
// alternating rows and its table growing with the panel, and xdotool completing the assistant
// with real clicks and keys.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/library/tests/LibraryTestSupport.h"
#include "platform/proc/Process.h"
#include "platform/testkit/RealDisplay.h"
#include "platform/testkit/TalkingChild.h"

namespace {

namespace fs = std::filesystem;

using Started = testkit::TalkingChild;

int run(const std::vector<std::string>& argv, const proc::Environment& env) {
  proc::Spec spec;
  spec.executable = "/usr/bin/" + argv[0];
  spec.arguments.assign(argv.begin() + 1, argv.end());
  spec.environment = env;
  spec.output = proc::Stream::nullDevice();
  return proc::runAndWait(spec).termination.code();
}

// "<word> x y width height ...": areas from the window's top left (the folder table's column
// titles; the send-key table's titles, rows or whole area).
std::vector<testkit::ScreenRect> parseRects(const std::string& line) {
  std::istringstream in(line.substr(line.find(' ') + 1));
  std::vector<testkit::ScreenRect> rects;
  testkit::ScreenRect r;
  while (in >> r.x >> r.y >> r.width >> r.height) rects.push_back(r);
  return rects;
}

// The first and last pixel column of dark text in an area; -1 when there is none.
std::pair<int, int> inkSpan(const testkit::Screenshot& shot, testkit::ScreenRect r) {
  int first = -1, last = -1;
  for (int x = r.x; x < r.x + r.width; ++x)
    for (int y = r.y; y < r.y + r.height; ++y) {
      auto p = shot.pixel(x, y);
      if (p[0] < 110 && p[1] < 110 && p[2] < 110) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  return {first, last};
}

TEST(TavrinRealDisplayTest, ScreenshotsOfEveryWindowAndXdotoolCompletesTheAssistant) {
  testkit::RealDisplay screen;
  std::string why;
  ASSERT_TRUE(screen.start(&why)) << why;
  const std::string dpy = screen.display();

  base::testing::ScratchDir scratch("tavrin-display");
  auto volume = kelto::librarytest::LoopVolume::make("xfs", why);
  if (!volume) std::cerr << "snapshots shown without clones: " << why << "\n";
  auto env = proc::currentEnvironment();
  env["DISPLAY"] = dpy;
  env["QT_QPA_PLATFORM"] = "xcb";
  env["XAUTHORITY"] = "/dev/null";
  Started demo;
  {
    proc::Spec spec;
    spec.executable = TAVRIN_WINDOWS_DEMO;
    spec.arguments = {scratch.path()};
    if (volume) spec.arguments.push_back(volume->path());
    spec.environment = env;
    spec.input = proc::Stream::pipe();
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::nullDevice();
    demo.child = proc::Child::spawn(spec);
  }
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(run(args, env), 0);
  };
  // The folder table's header on the sharing page: the titles read on the screen, "Etkin" and
  // (once there is room for it) "Salt okunur" centred in their columns, the others at their start,
  // and the widths as the columns' minimums and the last column's autoresizing leave them.
  std::vector<testkit::ScreenRect> headers;
  std::optional<testkit::ScreenRect> sharingWindow;
  auto onScreen = [&](int column) {
    if (!sharingWindow) sharingWindow = screen.waitForWindow("Paylaşım", std::chrono::seconds(30));
    EXPECT_TRUE(sharingWindow) << "no sharing page window";
    auto r = headers.at(size_t(column));
    if (sharingWindow) r.x += sharingWindow->x, r.y += sharingWindow->y;
    return r;
  };
  auto checkHeaders = [&](const std::string& name, const testkit::Screenshot& shot, std::vector<int> widths) {
    SCOPED_TRACE(name);
    ASSERT_EQ(headers.size(), 4u);
    for (size_t c = 0; c < 4; ++c) EXPECT_NEAR(headers[c].width, widths[c], 2) << c;
    // Inside the section's borders; the gaps from its edges to the title's ink.
    auto gaps = [&](int column) {
      auto r = onScreen(column);
      r.x += 3, r.width -= 6, r.y += 2, r.height -= 4;
      auto [first, last] = inkSpan(shot, r);
      EXPECT_GE(first, 0) << "no title drawn in column " << column;
      return std::pair{first - r.x, r.x + r.width - 1 - last};
    };
    std::vector<int> centred{0};
    if (widths[3] > 100) centred.push_back(3);
    for (int c : centred) {
      auto [left, right] = gaps(c);
      EXPECT_NEAR(left, right, 3) << "column " << c << " is not titled in its centre";
    }
    for (int c : {1, 2}) {
      auto [left, right] = gaps(c);
      EXPECT_LT(left, 8) << c;
      EXPECT_GT(right, left + 10) << c;
    }
    auto first = onScreen(0), last = onScreen(3);
    testkit::ScreenRect band{first.x, first.y, last.x + last.width - first.x, first.height};
    std::string text = screen.readText(shot, band, std::string(KELTO_BINARY_DIR) + "/tavrin-" + name + "-header.png");
    EXPECT_NE(text.find("Etkin"), std::string::npos) << text;
    EXPECT_NE(text.find("Mac"), std::string::npos) << text;
    if (widths[3] > 100) {
      EXPECT_NE(text.find("Salt okunur"), std::string::npos) << text;
    }
  };
  // A person drags a column's right edge across by `dx` points.
  auto dragEdge = [&](int column, int dx) {
    auto r = onScreen(column);
    const int x = r.x + r.width - 1, y = r.y + r.height / 2;
    xdo({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "mousedown", "1", "sleep", "0.2",
         "mousemove", std::to_string(x + dx / 2), std::to_string(y), "sleep", "0.2", "mousemove",
         std::to_string(x + dx), std::to_string(y), "sleep", "0.3", "mouseup", "1", "sleep", "0.2", "mousemove", "5",
         "5"});
  };
  // The send-key editor as it opens and grown by 200 points: its rows drawn on alternating
  // backgrounds, and the table taking the height, so the last combination comes into view and
  // the buttons stay at the panel's bottom.
  std::vector<testkit::ScreenRect> keyHeaders, keyRows, keyTable;
  std::optional<testkit::ScreenRect> openedEditor;
  std::optional<int> openedSaveY, openedTableHeight;
  auto checkSendKeys = [&](const std::string& name, const testkit::Screenshot& shot) {
    SCOPED_TRACE(name);
    auto editor = screen.waitForWindow("Klavye Menüsü", std::chrono::seconds(30));
    ASSERT_TRUE(editor) << "no send-key editor window";
    ASSERT_EQ(keyHeaders.size(), 2u);
    ASSERT_EQ(keyRows.size(), 6u);
    ASSERT_EQ(keyTable.size(), 1u);
    // The background at the end of the title column, where no title reaches; row 1 is selected.
    auto background = [&](int row) {
      const auto& title = keyHeaders[1];
      return shot.pixel(editor->x + title.x + title.width - 4, editor->y + keyRows[size_t(row)].y +
                                                                 keyRows[size_t(row)].height / 2);
    };
    EXPECT_EQ(background(2), background(4));
    EXPECT_EQ(background(3), background(5));
    EXPECT_NE(background(2), background(3)) << "the rows are not drawn on alternating backgrounds";
    const std::string png = std::string(KELTO_BINARY_DIR) + "/tavrin-" + name;
    auto save = screen.findText(shot, *editor, "Kaydet", png + "-editor.png");
    ASSERT_TRUE(save) << "no \"Kaydet\" read in the editor";
    testkit::ScreenRect table{editor->x + keyTable[0].x, editor->y + keyTable[0].y, keyTable[0].width,
                              keyTable[0].height};
    auto last = screen.findText(shot, table, "Etkin", png + "-table.png");
    if (name == "sendkeys") {
      openedEditor = editor;
      openedSaveY = save->second - editor->y;
      openedTableHeight = table.height;
      EXPECT_FALSE(last) << "the last combination shows before the table has grown";
      return;
    }
    ASSERT_TRUE(openedEditor && openedSaveY && openedTableHeight);
    EXPECT_EQ(editor->height, openedEditor->height + 200);
    EXPECT_EQ(table.height, *openedTableHeight + 200);
    EXPECT_NEAR(save->second - editor->y, *openedSaveY + 200, 4) << "the buttons did not follow the bottom edge";
    EXPECT_TRUE(last) << "the grown table does not show its last combination";
  };
  std::vector<std::string> scenes;
  std::optional<std::string> walk;
  while (auto line = demo.readLine(std::chrono::seconds(60))) {
    if (line->rfind("headers ", 0) == 0) {
      headers = parseRects(*line);
    } else if (line->rfind("keyheaders ", 0) == 0) {
      keyHeaders = parseRects(*line);
    } else if (line->rfind("rows ", 0) == 0) {
      keyRows = parseRects(*line);
    } else if (line->rfind("table ", 0) == 0) {
      keyTable = parseRects(*line);
    } else if (line->rfind("scene ", 0) == 0) {
      std::string name = line->substr(6);
      // The scene's window is drawn on the screen (the bare screen is one colour); drawing may
      // follow the scene's line by a while.
      std::optional<testkit::Screenshot> shot;
      testkit::waitUntil(
          [&] {
            shot = screen.screenshot();
            return shot && shot->colourCount({0, 0, shot->width, shot->height}) > 8;
          },
          std::chrono::seconds(30));
      ASSERT_TRUE(shot) << "no picture of " << dpy;
      EXPECT_GT(shot->colourCount({0, 0, shot->width, shot->height}), 8u) << name;
      EXPECT_TRUE(shot->writePNG(std::string(KELTO_BINARY_DIR) + "/tavrin-" + name + ".png")) << name;
      scenes.push_back(name);
      // 440 points hold the first three columns and the read-only one at its minimum; "Etkin"
      // dragged narrower keeps its 44, "Mac klasörü" dragged 70 narrower gives them to the last.
      if (name == "settings-paylasim") checkHeaders(name, *shot, {44, 140, 210, 44});
      if (name == "settings-paylasim-columns") checkHeaders(name, *shot, {44, 140, 140, 114});
      if (name == "sendkeys" || name == "sendkeys-grown") checkSendKeys(name, *shot);
      demo.say("next");
      if (name == "settings-paylasim" && headers.size() == 4) {
        dragEdge(0, -20);
        dragEdge(2, -70);
        demo.say("dragged");
      }
    } else if (line->rfind("walk ", 0) == 0) {
      walk = *line;
      break;
    }
  }
  EXPECT_EQ(scenes, (std::vector<std::string>{"assistant-0", "assistant-1", "assistant-2", "assistant-3",
                                              "assistant-4", "snapshots", "settings-genel", "settings-donanim",
                                              "settings-paylasim", "settings-paylasim-columns", "settings-baslangic", "settings-kesintisiz",
                                              "settings-yedekleme", "preferences", "sendkeys", "sendkeys-grown",
                                              "sendkeys-combo"}));
  ASSERT_TRUE(walk) << "the assistant was not left to the test";
  std::istringstream in(*walk);
  std::string word, tile, title;
  int x = 0, y = 0;
  in >> word >> tile >> x >> y >> std::ws;
  std::getline(in, title);
  ASSERT_FALSE(title.empty()) << *walk;
  auto placed = screen.waitForWindow(title, std::chrono::seconds(60));
  ASSERT_TRUE(placed) << "no window \"" << title << "\"";
  x += placed->x;
  y += placed->y;
  // A click on the blank-disk tile, then Return through the steps and "Oluştur".
  xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdo({"key", "Return"});
  }
  auto created = demo.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(created);
  // The blank source (kind 2) under its proposed name.
  EXPECT_EQ(*created, "created Sanal Makine 2");
}

}  // namespace
