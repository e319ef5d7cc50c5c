// Every kind of window the layer shows, on a real X display with a window manager, opened as a
// person opens it (xdotool clicks, right-clicks and hovers in the gallery program): its area on
// the screen must be drawn (not one flat colour) and show its own text (read by tesseract).
// The pictures stay in the build folder as ui-window-<kind>.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <xcb/xcb.h>

#include "platform/testkit/RealDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A thin line (at most 3 rows) across the middle of the picture, of one colour other than the
// background's, with background rows above and below it: a list's separator.
bool hasSeparatorLine(const testkit::Screenshot& shot) {
  if (shot.width < 20 || shot.height < 8) return false;
  const int x0 = shot.width / 5, x1 = shot.width - shot.width / 5;
  using Colour = std::array<uint8_t, 3>;
  std::map<Colour, int> counts;
  for (int y = 0; y < shot.height; ++y)
    for (int x = x0; x < x1; ++x) ++counts[shot.pixel(x, y)];
  Colour background{};
  int most = 0;
  for (auto& [colour, n] : counts)
    if (n > most) most = n, background = colour;
  // The colour that fills a row (four fifths of its middle), if one does.
  auto rowColour = [&](int y) -> std::optional<Colour> {
    std::map<Colour, int> row;
    for (int x = x0; x < x1; ++x) ++row[shot.pixel(x, y)];
    for (auto& [colour, n] : row)
      if (n * 5 >= (x1 - x0) * 4) return colour;
    return std::nullopt;
  };
  for (int y = 1; y + 1 < shot.height; ++y) {
    auto line = rowColour(y);
    if (!line || *line == background || rowColour(y - 1) != background) continue;
    int end = y;
    while (end + 1 < shot.height && rowColour(end + 1) == line) ++end;
    if (end - y < 3 && end + 1 < shot.height && rowColour(end + 1) == background) return true;
  }
  return false;
}

// A property of 32-bit values of a window (atoms or cardinals), read from the server.
std::vector<uint32_t> property(const std::string& display, uint32_t window, const char* name, xcb_atom_t type) {
  std::vector<uint32_t> values;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(c)) {
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr);
    if (atom && atom->atom != XCB_ATOM_NONE) {
      auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom->atom, type, 0, 64), nullptr);
      if (r && r->format == 32) {
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
        values.assign(v, v + xcb_get_property_value_length(r) / 4);
      }
      free(r);
    }
    free(atom);
  }
  xcb_disconnect(c);
  return values;
}

// The names of the window-manager state atoms on a window.
std::set<std::string> netStates(const std::string& display, uint32_t window) {
  std::set<std::string> names;
  const auto atoms = property(display, window, "_NET_WM_STATE", XCB_ATOM_ATOM);
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(c))
    for (uint32_t a : atoms) {
      auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
      if (name) names.emplace(xcb_get_atom_name_name(name), size_t(xcb_get_atom_name_name_length(name)));
      free(name);
    }
  xcb_disconnect(c);
  return names;
}

enum class Gesture { click, rightClick, hover };

struct Case {
  std::string kind;    // names the picture
  std::string opener;  // the gallery's "at" name
  Gesture gesture;
  std::string text;  // a word of the new window's own text
};

const std::vector<Case> kCases{
    {"window", "Pencere", Gesture::click, "Pencerenin"},
    {"panel", "Panel", Gesture::click, "Panelin"},
    {"sheet", "Sayfa", Gesture::click, "kendi metni"},
    {"alert", "Uyarı", Gesture::click, "burada"},
    {"app-alert", "Bilgi", Gesture::click, "simgesi"},
    {"open-panel", "Aç", Gesture::click, "gorunur"},
    {"menubar-menu", "menubar", Gesture::click, "Merhaba"},
    {"context-menu", "context", Gesture::rightClick, "birinci"},
    // The list around the table names the row under the click in its menu.
    {"row-menu", "tablerow", Gesture::rightClick, "Ubuntu"},
    {"popup-list", "popup", Gesture::click, "kinci"},
    {"tooltip", "tooltip", Gesture::hover, "ipucu"},
    {"cell-tooltip", "tiprow", Gesture::hover, "kurulum"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.kind; }

class RealDisplayWindowsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RealDisplayWindowsTest, OpensDrawnWithItsText) {
  const Case& c = GetParam();
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / ("ui-window-" + c.kind);
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "folder" / "gorunur.txt") << "x";
  const std::string out = dir / "gallery.out";
  ASSERT_GT(x.spawn({UI_WINDOW_GALLERY}, out, {{"GALLERY_FOLDER", dir / "folder"}, {"HOME", dir}}), 0);
  ASSERT_TRUE(testkit::waitUntil([&] { return readFile(out).find("\nready\n") != std::string::npos; }, 120s))
      << readFile(out);

  std::map<std::string, std::pair<int, int>> at;
  // The windows the gallery reported before the gesture (its own).
  std::set<int> windowsBefore;
  {
    std::istringstream lines(readFile(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, name;
      int px, py;
      testkit::ScreenRect r;
      int number;
      words >> tag;
      if (tag == "at" && words >> name >> px >> py) at[name] = {px, py};
      if (tag == "shown" && words >> r.x >> r.y >> r.width >> r.height >> number) windowsBefore.insert(number);
    }
  }
  ASSERT_TRUE(at.count(c.opener)) << readFile(out);
  const int px = at[c.opener].first, py = at[c.opener].second;
  const std::string sx = std::to_string(px), sy = std::to_string(py);
  auto gesture = [&] {
    switch (c.gesture) {
      case Gesture::click:
        x.xdotool({"mousemove", "--sync", sx, sy});
        x.xdotool({"click", "1"});
        break;
      case Gesture::rightClick:
        x.xdotool({"mousemove", "--sync", sx, sy});
        x.xdotool({"click", "3"});
        break;
      case Gesture::hover:
        // The pointer comes in and rests, as a person's does.
        x.xdotool({"mousemove", "--sync", std::to_string(px - 20), sy});
        x.xdotool({"mousemove", "--sync", sx, sy});
        break;
    }
  };
  // The new window reports where it came on screen, and again when it is placed anew. On a
  // loaded machine the first gesture may come before the window manager lets the gallery take
  // it: it is repeated until one shows.
  std::optional<testkit::ScreenRect> area;
  auto shown = [&] {
    std::istringstream lines(readFile(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag;
      testkit::ScreenRect r;
      int number;
      if (words >> tag && tag == "shown" && words >> r.x >> r.y >> r.width >> r.height >> number &&
          !windowsBefore.count(number))
        area = r;
    }
    return area.has_value();
  };
  for (int attempt = 0; attempt < 8 && !area; ++attempt) {
    gesture();
    testkit::waitUntil(shown, 20s);
  }
  ASSERT_TRUE(area) << readFile(out);

  // Drawing may follow the window's appearance by a while on a busy machine: the picture is
  // taken again until it shows the text, within a generous bound.
  std::string text;
  std::optional<testkit::Screenshot> shot;
  testkit::waitUntil(
      [&] {
        shown();  // where the window is now
        shot = x.screenshot();
        if (!shot) return false;
        text = x.readText(*shot, *area, dir / "text.png");
        return lower(text).find(lower(c.text)) != std::string::npos;
      },
      90s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / ("ui-window-" + c.kind + ".png"), *area));
  EXPECT_GT(shot->colourCount(*area), 8u) << "the " << c.kind << " is one flat colour";
  EXPECT_NE(lower(text).find(lower(c.text)), std::string::npos)
      << "the " << c.kind << " does not show \"" << c.text << "\"; tesseract read: " << text;
  if (c.kind == "alert") {
    auto count = [&](testkit::ScreenRect r, auto&& is) {
      r = shot->clip(r);
      size_t n = 0;
      for (int py = r.y; py < r.y + r.height; ++py)
        for (int px = r.x; px < r.x + r.width; ++px) n += is(shot->at(px, py)) ? 1 : 0;
      return n;
    };
    auto isBlue = [](const uint8_t* p) { return p[2] > 180 && p[0] < 70 && p[1] > 40 && p[1] < 120; };
    // Red, or a red edge blended with grey.
    auto isRed = [](const uint8_t* p) { return p[0] - std::max(p[1], p[2]) > 60; };
    // The icon beside the texts is a blue square in the left part of the dialog. Of the buttons,
    // "Tamam" is found by tesseract; "Sil" is the button on its left, whose red title the reader
    // need not make out. On a loaded machine the dialog may still be drawing: newer pictures are
    // read until all of it shows, within a bound.
    size_t blue = 0, red = 0, redOnTamam = 0;
    std::optional<std::pair<int, int>> tamam;
    testkit::waitUntil(
        [&] {
          blue = count({area->x, area->y, std::max(1, area->width / 3), area->height}, isBlue);
          // Its tail only: the reader sometimes takes the capital T for another letter.
          tamam = x.findText(*shot, *area, "amam", dir / "tamam.png");
          if (tamam) {
            const int leftEdge = area->x + area->width / 4;
            red = count({leftEdge, tamam->second - 8, std::max(1, tamam->first - 40 - leftEdge), 16}, isRed);
            redOnTamam = count({tamam->first - 25, tamam->second - 8, 50, 16}, isRed);
          }
          if (blue > 48u * 48 * 8 / 10 && tamam && red > 5 && redOnTamam == 0) return true;
          shown();
          if (auto again = x.screenshot()) shot = again;
          return false;
        },
        90s);
    if (!tamam || red <= 5 || redOnTamam != 0) shot->writePNG(dir / "alert-unmatched.png", *area);
    EXPECT_GT(blue, 48u * 48 * 8 / 10) << "no icon drawn beside the texts";
    ASSERT_TRUE(tamam) << "tesseract read: " << text;
    EXPECT_GT(red, 5u) << "the destructive button's title is not red";
    EXPECT_EQ(redOnTamam, 0u);
  }
  if (c.kind == "app-alert") {
    // The application's icon stands whole in its 64 points: its green and its blue half both
    // show (cut to its corner, it would be all green).
    const testkit::ScreenRect left{area->x, area->y, std::max(1, area->width / 3), area->height};
    auto count = [&](auto&& is) {
      const auto r = shot->clip(left);
      size_t n = 0;
      for (int py = r.y; py < r.y + r.height; ++py)
        for (int px = r.x; px < r.x + r.width; ++px) n += is(shot->at(px, py)) ? 1 : 0;
      return n;
    };
    auto isGreen = [](const uint8_t* p) { return p[1] > 150 && p[0] < 60 && p[2] < 90; };
    auto isBlue = [](const uint8_t* p) { return p[2] > 190 && p[0] < 60 && p[1] < 110; };
    size_t green = 0, blue = 0;
    testkit::waitUntil(
        [&] {
          green = count(isGreen);
          blue = count(isBlue);
          if (green > 32u * 64 * 8 / 10 && blue > 32u * 64 * 8 / 10) return true;
          shown();
          if (auto again = x.screenshot()) shot = again;
          return false;
        },
        60s);
    EXPECT_GT(green, 32u * 64 * 8 / 10) << "the icon's left half is not drawn";
    EXPECT_GT(blue, 32u * 64 * 8 / 10) << "the icon's right half is not drawn: it is cut";
    EXPECT_LT(green, 32u * 64 * 12 / 10) << "the icon is drawn larger than 64 points";
  }
  if (c.kind == "popup-list") {
    EXPECT_NE(lower(text).find("ncü seçenek"), std::string::npos) << "the item after the separator; read: " << text;
    EXPECT_TRUE(hasSeparatorLine(shot->crop(*area))) << "no separator line across the list";
  }
}

// A panel that joins every desktop is sticky to the window manager, out of its pager and task
// bar: when the person moves to another desktop it is still drawn there, and the gallery's own
// window is not.
TEST(RealDisplayCollectionTest, APanelOnEveryDesktopStaysDrawnOnAnotherDesktop) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "ui-window-everywhere";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string out = dir / "gallery.out";
  ASSERT_GT(x.spawn({UI_WINDOW_GALLERY}, out, {{"HOME", dir}}), 0);
  ASSERT_TRUE(testkit::waitUntil([&] { return readFile(out).find("\nready\n") != std::string::npos; }, 120s))
      << readFile(out);
  std::optional<std::pair<std::string, std::string>> opener;
  {
    std::istringstream lines(readFile(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, name, px, py;
      if (words >> tag >> name >> px >> py && tag == "at" && name == "everywhere") opener = {px, py};
    }
  }
  ASSERT_TRUE(opener) << readFile(out);
  auto gallery = x.waitForWindow("Pencere galerisi");
  ASSERT_TRUE(gallery);
  std::string id;
  for (int attempt = 0; attempt < 8 && id.empty(); ++attempt) {
    x.xdotool({"mousemove", "--sync", opener->first, opener->second});
    x.xdotool({"click", "1"});
    testkit::waitUntil(
        [&] {
          id = x.xdotool({"search", "--onlyvisible", "--name", "Her masa"});
          id = id.substr(0, id.find('\n'));
          return !id.empty();
        },
        20s);
  }
  ASSERT_FALSE(id.empty()) << readFile(out);
  auto panel = x.waitForWindow("Her masa");
  ASSERT_TRUE(panel);
  const auto window = uint32_t(std::strtoul(id.c_str(), nullptr, 10));
  // The manager keeps it on every desktop (openbox says so with the desktop alone and drops the
  // sticky state it does not know), out of pagers and the task bar.
  const auto states = netStates(x.display(), window);
  for (const char* state : {"_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_SKIP_TASKBAR"}) EXPECT_TRUE(states.count(state)) << state;
  EXPECT_EQ(property(x.display(), window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<uint32_t>{0xFFFFFFFF});

  // The part of the gallery's area left of the panel and its frame.
  const testkit::ScreenRect galleryLeft{gallery->x, gallery->y, panel->x - 10 - gallery->x, gallery->height};
  ASSERT_GT(galleryLeft.width, 40) << "the panel covers the gallery's left part";
  x.xdotool({"set_desktop", "2"});
  ASSERT_TRUE(testkit::waitUntil([&] { return x.xdotool({"get_desktop"}).starts_with("2"); }, 30s));
  std::optional<testkit::Screenshot> shot;
  std::string text, galleryText;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        if (!shot) return false;
        text = x.readText(*shot, *panel, dir / "panel.png");
        return lower(text).find("görünür") != std::string::npos && shot->colourCount(galleryLeft) <= 2;
      },
      90s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-window-everywhere.png"));
  EXPECT_NE(lower(text).find("görünür"), std::string::npos) << "the panel is not drawn on the other desktop; read: " << text;
  EXPECT_LE(shot->colourCount(galleryLeft), 2u) << "the gallery's window still shows on the other desktop";
}

// A person drags the corner of the gallery's frame with the button held: the window is in a live
// resize from the first new size while the button is down, and ends it, at its new size, when the
// button is let go.
TEST(RealDisplayLiveResizeTest, DraggingTheFrameIsALiveResizeUntilTheButtonIsLetGo) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "ui-window-live-resize";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string out = dir / "gallery.out";
  ASSERT_GT(x.spawn({UI_WINDOW_GALLERY}, out, {{"HOME", dir}}), 0);
  ASSERT_TRUE(testkit::waitUntil([&] { return readFile(out).find("\nready\n") != std::string::npos; }, 120s))
      << readFile(out);
  auto before = x.waitForWindow("Pencere galerisi");
  ASSERT_TRUE(before);
  auto lines = [&](const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(readFile(out));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  };
  // The manager's grip at the bottom right corner, just below the window's own area.
  const int gx = before->x + before->width - 5, gy = before->y + before->height + 4;
  x.xdotool({"mousemove", "--sync", std::to_string(gx), std::to_string(gy)});
  x.xdotool({"mousedown", "1"});
  for (int step = 1; step <= 6; ++step)
    x.xdotool({"mousemove", "--sync", std::to_string(gx + step * 15), std::to_string(gy + step * 10)});
  const bool started = testkit::waitUntil([&] { return !lines("live will").empty(); }, 30s);
  // Still held: no end yet, however long the person keeps the button down.
  std::this_thread::sleep_for(500ms);
  const auto endsWhileHeld = lines("live did");
  x.xdotool({"mouseup", "1"});
  ASSERT_TRUE(started) << readFile(out);
  EXPECT_EQ(lines("live will").size(), 1u) << readFile(out);
  EXPECT_NE(lines("live will").front().find(" live"), std::string::npos) << "not in a live resize when it started";
  EXPECT_TRUE(endsWhileHeld.empty()) << "ended while the button was held: " << readFile(out);
  ASSERT_TRUE(testkit::waitUntil([&] { return !lines("live did").empty(); }, 30s)) << readFile(out);
  std::istringstream ended(lines("live did").front());
  std::string tag, did, state;
  int width = 0, height = 0;
  ended >> tag >> did >> width >> height >> state;
  EXPECT_EQ(state, "still");
  EXPECT_GE(width, before->width + 60) << readFile(out);
  EXPECT_GE(height, before->height + 40) << readFile(out);
  // Drawn at its new size.
  auto after = x.waitForWindow("Pencere galerisi");
  ASSERT_TRUE(after);
  EXPECT_GE(after->width, before->width + 60);
  auto shot = x.screenshot();
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-window-live-resize.png", *after));
  EXPECT_GT(shot->colourCount(*after), 8u);
}

// A panel without a title bar has no frame from the window manager (the screen above it is bare),
// and a person drags it by its background.
TEST(RealDisplayMoveTest, APanelWithoutATitleBarMovesByItsBackground) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "ui-window-movable";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string out = dir / "gallery.out";
  ASSERT_GT(x.spawn({UI_WINDOW_GALLERY}, out, {{"HOME", dir}}), 0);
  ASSERT_TRUE(testkit::waitUntil([&] { return readFile(out).find("\nready\n") != std::string::npos; }, 120s))
      << readFile(out);
  std::optional<std::pair<std::string, std::string>> opener;
  {
    std::istringstream lines(readFile(out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, name, px, py;
      if (words >> tag >> name >> px >> py && tag == "at" && name == "movable") opener = {px, py};
    }
  }
  ASSERT_TRUE(opener) << readFile(out);
  std::optional<testkit::ScreenRect> panel;
  for (int attempt = 0; attempt < 8 && !panel; ++attempt) {
    x.xdotool({"mousemove", "--sync", opener->first, opener->second});
    x.xdotool({"click", "1"});
    panel = x.waitForWindow("Ta.*nır panel", 20s);
  }
  ASSERT_TRUE(panel) << readFile(out);
  auto shot = x.screenshot();
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "ui-window-movable.png"));
  // Drawn, and nothing of a title bar above it.
  EXPECT_GT(shot->colourCount(*panel), 4u);
  EXPECT_LE(shot->colourCount({panel->x, std::max(0, panel->y - 12), panel->width, 10}), 1u)
      << "the window manager framed the panel";
  // The person drags it by its background, below its text.
  const int fromX = panel->x + 40, fromY = panel->y + panel->height - 15;
  x.xdotool({"mousemove", "--sync", std::to_string(fromX), std::to_string(fromY)});
  x.xdotool({"mousedown", "1"});
  for (int step = 1; step <= 6; ++step)
    x.xdotool({"mousemove", "--sync", std::to_string(fromX - step * 25), std::to_string(fromY + step * 15)});
  x.xdotool({"mouseup", "1"});
  std::optional<testkit::ScreenRect> moved;
  testkit::waitUntil(
      [&] {
        moved = x.waitForWindow("Ta.*nır panel", 5s);
        return moved && moved->x <= panel->x - 140;
      },
      30s);
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->x, panel->x - 150, 12);
  EXPECT_NEAR(moved->y, panel->y + 90, 12);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, RealDisplayWindowsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param.kind)
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
