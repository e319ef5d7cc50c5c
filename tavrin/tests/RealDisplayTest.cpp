// The application on a real X display (Xvfb with a window manager) as a person meets it: the
// icon set written by --export-icon (checked with pngcheck), the window with the demonstration
// library (its cards read off the server's screen by tesseract), and a click on a card's Start
// button that starts a real runner process booting the published UEFI firmware. The pictures stay in the build folder as test artefacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/library/VMStore.h"
#include "core/library/tests/LibraryTestSupport.h"
#include "core/runner-control/AppControlChannel.h"
#include "core/runner-control/ProcessQueries.h"
#include "platform/testkit/RealDisplay.h"
#include "platform/proc/ProcFacts.h"
#include "platform/proc/Process.h"
#include "tavrin/CommandLine.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

namespace fs = std::filesystem;
using tavtest::readFile;
using namespace std::chrono_literals;

const std::string kFirmware = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd";

proc::RunResult run(const std::string& exe, std::vector<std::string> args, std::optional<proc::Environment> env = {}) {
  proc::Spec spec;
  spec.executable = exe;
  spec.arguments = std::move(args);
  spec.environment = std::move(env);
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  return proc::runAndWait(spec);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class RealDisplayTest : public ::testing::Test {
 protected:
  RealDisplayTest() = default;
  RealDisplayTest(int screenWidth, int screenHeight) : x_(screenWidth, screenHeight) {}
  void SetUp() override {
    // Its own server and window manager, on a display they pick themselves.
    std::string why;
    ASSERT_TRUE(x_.start(&why)) << why;
    display_ = x_.display();
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    if (app_.valid()) {
      app_.signal(SIGKILL);
      app_.wait();
    }
    // Runner processes the application started: by their own pids.
    for (pid_t pid : runners_) ::kill(pid, SIGKILL);
  }

  proc::Environment environment(std::map<std::string, std::string> extra) {
    proc::Environment env = proc::currentEnvironment();
    env["DISPLAY"] = display_;
    env["HOME"] = dir_ / "home";
    env.erase("QT_QPA_PLATFORM");
    env["KELTO_NO_AUTOSTART"] = "1";
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  void startApp(std::map<std::string, std::string> extra, const std::string& out) {
    proc::Spec spec;
    spec.executable = TAVRIN_EXE;
    spec.environment = environment(std::move(extra));
    outFD_ = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    spec.output = proc::Stream::descriptor(outFD_);
    spec.error = proc::Stream::descriptor(outFD_);
    app_ = proc::Child::spawn(spec);
    ::close(outFD_);
  }
  // The runner's window in its demonstration, named "Windows 11", in place of the application.
  void startRunnerDemo(const std::string& mode, const std::string& out) {
    proc::Spec spec;
    spec.executable = PIVLA_EXE;
    spec.environment = environment({{"HV_UI_DEMO", mode}, {"HV_NAME", "Windows 11"}, {"TMPDIR", dir_.path()}});
    outFD_ = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    spec.output = proc::Stream::descriptor(outFD_);
    spec.error = proc::Stream::descriptor(outFD_);
    app_ = proc::Child::spawn(spec);
    ::close(outFD_);
  }
  std::string xdotool(std::vector<std::string> args) {
    auto r = run("/usr/bin/xdotool", std::move(args), environment({}));
    return r.output;
  }
  // The screen as the server holds it, kept in the build folder as `name`.png.
  std::optional<testkit::Screenshot> screenshot(const std::string& name) {
    auto shot = x_.screenshot();
    EXPECT_TRUE(shot) << "no picture of " << display_;
    if (!shot) return shot;
    const std::string png = std::string(KELTO_BINARY_DIR) + "/" + name + ".png";
    EXPECT_TRUE(shot->writePNG(png));
    EXPECT_TRUE(run("/usr/bin/pngcheck", {png}).termination.succeeded());
    return shot;
  }
  std::string readText(const testkit::Screenshot& shot, testkit::ScreenRect area, const std::string& name) {
    return x_.readText(shot, area, dir_ / (name + ".png"));
  }

  testkit::RealDisplay x_;
  tavtest::TempDir dir_;
  std::string display_;
  proc::Child app_;
  int outFD_ = -1;
  std::vector<pid_t> runners_;
};

TEST_F(RealDisplayTest, ExportedIconSetPassesPngcheck) {
  const std::string folder = std::string(KELTO_BINARY_DIR) + "/tavrin-iconset";
  fs::remove_all(folder);
  auto r = run(TAVRIN_EXE, {"--export-icon", folder});
  ASSERT_TRUE(r.termination.succeeded()) << r.error;
  for (int n : {16, 32, 128, 256, 512})
    for (int scale : {1, 2}) {
      std::string file = folder + "/" + tavrin::iconFileName(n, scale);
      auto check = run("/usr/bin/pngcheck", {file});
      EXPECT_TRUE(check.termination.succeeded()) << check.output;
      EXPECT_NE(check.output.find(std::to_string(n * scale) + "x" + std::to_string(n * scale)), std::string::npos)
          << check.output;
    }
}

TEST_F(RealDisplayTest, ShowsTheDemonstrationLibrary) {
  const std::string out = dir_ / "demo.out";
  startApp({{"KELTO_UI_DEMO", "cc"}, {"TMPDIR", dir_.path()}}, out);
  ASSERT_TRUE(waitUntil([&] { return readFile(out).find("DEMO_WINDOW=") != std::string::npos; }, 180s)) << readFile(out);
  std::this_thread::sleep_for(300ms);
  std::string text = readFile(out);
  EXPECT_NE(text.find(" 720 "), std::string::npos) << text;
  EXPECT_NE(text.find("Kontrol Merkezi\n"), std::string::npos) << text;
  auto window = xdotool({"search", "--name", "Kontrol Merkezi"});
  ASSERT_FALSE(window.empty());
  auto geometry = xdotool({"getwindowgeometry", "--shell", window.substr(0, window.find('\n'))});
  auto value = [&](const std::string& key) { return std::stoi(geometry.substr(geometry.find(key + "=") + key.size() + 1)); };
  // The window carries the drawn application icon, which task bars and docks show.
  auto icon = run("/usr/bin/xprop",
                  {"-id", window.substr(0, window.find('\n')), "-len", "1048576", "-f", "_NET_WM_ICON", "32c",
                   "_NET_WM_ICON"},
                  environment({}));
  {
    // "_NET_WM_ICON(CARDINAL) = width, height, ARGB pixels..."
    std::istringstream values(icon.output.substr(std::min(icon.output.size(), icon.output.find('=') + 1)));
    std::vector<uint32_t> argb;
    for (std::string v; std::getline(values, v, ',');) argb.push_back(uint32_t(std::stoul(v)));
    ASSERT_GE(argb.size(), 2u) << icon.output.substr(0, 200);
    EXPECT_EQ(argb[0], 256u);
    EXPECT_EQ(argb[1], 256u);
    ASSERT_EQ(argb.size(), 2u + 256 * 256);
    // The drawn squircle covers most of the square; its corners stay transparent.
    size_t opaque = std::count_if(argb.begin() + 2, argb.end(), [](uint32_t p) { return (p >> 24) == 0xff; });
    EXPECT_GT(opaque, size_t(256 * 256 / 2));
    EXPECT_EQ(argb[2] >> 24, 0u);
  }
  const testkit::ScreenRect area{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
  // Four cards show: each has its dark preview box (or its picture), which an empty library
  // lacks, and the cards' names can be read. Drawing may follow the window's mapping by a while.
  std::optional<testkit::Screenshot> image;
  std::string names;
  auto lower = [](std::string t) {
    for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  waitUntil(
      [&] {
        image = screenshot("tavrin-demo-window");
        names = image ? lower(readText(*image, area, "cards")) : "";
        return names.find("ubuntu") != std::string::npos && names.find("fedora") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(image);
  EXPECT_NE(names.find("ubuntu"), std::string::npos) << names;
  EXPECT_NE(names.find("fedora"), std::string::npos) << names;
  int dark = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      auto p = image->pixel(x, y);
      if (p[0] < 60 && p[1] < 60 && p[2] < 60) ++dark;
    }
  EXPECT_GT(dark, 3 * 100 * 60);
}

// An empty library as a person first sees it: the explanation in full lines under its centred
// title, and the free-space line at the window's right edge.
TEST_F(RealDisplayTest, AnEmptyLibraryShowsItsWholeExplanationAndTheFreeSpaceAtTheRight) {
  const std::string lib = dir_ / "empty";
  fs::create_directories(lib);
  const std::string out = dir_ / "empty.out";
  startApp({{"KELTO_STORE_ROOT", lib}}, out);
  auto area = x_.waitForWindow("^Kontrol Merkezi$", 120s);
  ASSERT_TRUE(area) << readFile(out);
  std::optional<testkit::Screenshot> shot;
  std::string text;
  // The new-VM assistant opens by itself over an empty library: the control center comes to the front.
  waitUntil(
      [&] {
        auto ids = xdotool({"search", "--name", "^Kontrol Merkezi$"});
        if (!ids.empty()) xdotool({"windowactivate", "--sync", ids.substr(0, ids.find('\n'))});
        shot = screenshot("tavrin-empty-library");
        text = shot ? readText(*shot, *area, "empty-library") : "";
        return text.find("basın") != std::string::npos && text.find("boş alan") != std::string::npos;
      },
      90s);
  ASSERT_TRUE(shot);
  // The sentence ends "… + düğmesini kullanın ya da Ctrl+N tuşlarına basın.": cut at the width, it lost its end.
  EXPECT_NE(text.find("düğmesini"), std::string::npos) << text;
  EXPECT_NE(text.find("basın"), std::string::npos) << text;
  // The shortcut it names is the one the File menu shows.
  std::string letters;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c))) letters += char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(letters.find("dactrln"), std::string::npos) << text;
  auto henuz = x_.findText(*shot, *area, "Henüz", dir_ / "empty-title.png");
  auto yok = x_.findText(*shot, *area, "yok", dir_ / "empty-title-end.png");
  ASSERT_TRUE(henuz && yok) << text;
  const int centre = area->x + area->width / 2;
  EXPECT_NEAR((henuz->first + yok->first) / 2, centre, 24) << text;
  auto alan = x_.findText(*shot, *area, "alan", dir_ / "empty-free.png");
  ASSERT_TRUE(alan) << text;
  EXPECT_GT(alan->first, area->x + area->width * 78 / 100) << text;
}

TEST_F(RealDisplayTest, ClickingStartOnACardStartsARunner) {
  ASSERT_TRUE(fs::exists(kFirmware)) << "qemu-efi-aarch64 is part of the set-up";
  const std::string lib = dir_ / "lib";
  fs::create_directories(lib);
  kelto::VMStore store(lib, nullptr, kelto::VMStore::systemTrash());
  auto vm = store.create(kelto::VMConfig("Tık", 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {}), 1);
  const std::string out = dir_ / "app.out";
  startApp({{"KELTO_STORE_ROOT", lib}, {"KELTO_PIVLA", PIVLA_EXE}, {"KELTO_FIRMWARE", kFirmware}}, out);
  std::string window;
  ASSERT_TRUE(waitUntil(
      [&] {
        window = xdotool({"search", "--name", "Kontrol Merkezi"});
        return !window.empty();
      },
      180s))
      << readFile(out);
  window = window.substr(0, window.find('\n'));
  std::this_thread::sleep_for(500ms);
  auto geometry = xdotool({"getwindowgeometry", "--shell", window});
  auto value = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return std::stoi(geometry.substr(at + key.size() + 1));
  };
  const int x = value("X"), y = value("Y"), width = value("WIDTH");
  // The first card: below the menu and tool bars (48 points), 16 in and 8 down. Its preview
  // (192 × 120, 8 in) carries the play overlay that the pointer brings out; a double click on
  // the card starts the VM as well, so the pointer's hover is not needed for the start.
  const int previewX = x + 16 + 8 + 96, previewY = y + 48 + 8 + 8 + 60;
  (void)width;
  xdotool({"mousemove", std::to_string(previewX - 30), std::to_string(previewY - 30)});
  std::this_thread::sleep_for(300ms);
  xdotool({"mousemove", std::to_string(previewX), std::to_string(previewY)});
  std::this_thread::sleep_for(300ms);
  screenshot("tavrin-before-start");
  // On a loaded machine the window may still be settling when it first appears: the double
  // click is repeated (on a started VM it only brings its window forward) until a runner shows.
  pid_t runner = 0;
  auto findRunner = [&] {
    for (pid_t pid : proc::processIDs()) {
      auto st = proc::stat(pid);
      auto exe = proc::executablePath(pid);
      if (st && st->ppid == app_.pid() && exe && fs::path(*exe).filename() == "pivla") runner = pid;
    }
    return runner != 0;
  };
  for (int attempt = 0; attempt < 4 && !runner; ++attempt) {
    xdotool({"mousemove", std::to_string(previewX), std::to_string(previewY)});
    xdotool({"click", "--repeat", "2", "--delay", "120", "1"});
    waitUntil(findRunner, 10s);
  }
  ASSERT_NE(runner, 0)
      << readFile(out);
  runners_.push_back(runner);
  // The owner record names the application by its executable file: the runner is recognised as
  // the control center's own.
  kelto::AppControlChannel::Verification check;
  waitUntil(
      [&] {
        check = kelto::AppControlChannel::probe(kelto::AppControlChannel::readRecord(kelto::CLIPaths(lib), vm),
                                                kelto::ProcessQueries::externalUsers(vm.diskURL()));
        return check.isVerified();
      },
      120s);  // the runner opens its disk only once it is loaded and has built the machine
  EXPECT_TRUE(check.isVerified()) << check.reason;
  EXPECT_EQ(check.app, app_.pid());
  EXPECT_EQ(check.pivla, runner);
  EXPECT_TRUE(fs::exists(vm.logURL()));
  std::this_thread::sleep_for(1s);
  screenshot("tavrin-running-card");
}

// Every item of a card's context menu, chosen on a fresh library with one stopped VM, each alert
// or sheet it raises answered with Return while the pointer rests on the card again (and the
// delete alert also with a click on its button): the application lives on. Deleting the VM,
// cloning it or turning its trial mode on drops the card while the right press that opened the
// menu is still being delivered to it.
TEST_F(RealDisplayTest, EveryCardMenuItemLeavesTheApplicationRunning) {
  struct Round {
    std::string word;      // read on the item's row of the menu
    bool clickAlertButton;  // the alert's first button clicked instead of Return
    std::string above = {};  // read on a row above the item's, where the word also stands
  };
  const std::vector<Round> rounds = {
      {"Başlat", false},   {"Duraklat", false}, {"Askıya", false},  {"Durdur", false},
      {"Zorla", false},    {"Yeniden", false},  {"Ayarlar", false}, {"Yöneticisi", false},
      {"Al", false, "Yöneticisi"},     {"Deneme", false},   {"Klonla", false},  {"Sil", false},
      {"Sil", true},       {"Finder", false},   {"Günlüğü", false},
  };
  // Snapshots and clones are offered only where the library's file system makes file clones:
  // the libraries live on an XFS volume, or those two items are left out.
  std::string why;
  auto xfs = kelto::librarytest::LoopVolume::make("xfs", why, "2G");
  int n = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.word + (round.clickAlertButton ? " (button clicked)" : ""));
    if (!xfs && (round.word == "Al" || round.word == "Klonla")) {
      std::printf("left out without a clone-capable volume (%s): %s\n", why.c_str(), round.word.c_str());
      continue;
    }
    const std::string lib = xfs ? *xfs / ("menu-lib-" + std::to_string(n)) : std::string(dir_ / ("menu-lib-" + std::to_string(n)));
    fs::create_directories(lib);
    kelto::VMStore store(lib, nullptr, kelto::VMStore::systemTrash());
    store.create(kelto::VMConfig("Menü", 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {}), 1);
    const std::string out = dir_ / ("menu-" + std::to_string(n++) + ".out");
    startApp({{"KELTO_STORE_ROOT", lib}, {"KELTO_PIVLA", PIVLA_EXE}, {"KELTO_FIRMWARE", kFirmware}, {"BROWSER", "true"}},
             out);
    auto area = x_.waitForWindow("^Kontrol Merkezi$", 120s);
    ASSERT_TRUE(area) << readFile(out);
    // The first card's preview, left of its play overlay.
    const std::string cardX = std::to_string(area->x + 16 + 8 + 40), cardY = std::to_string(area->y + 48 + 8 + 8 + 60);
    std::optional<testkit::ScreenRect> menu;
    for (int attempt = 0; attempt < 4 && !menu; ++attempt) {
      auto before = x_.windows();
      xdotool({"mousemove", cardX, cardY});
      std::this_thread::sleep_for(300ms);
      xdotool({"click", "3"});
      menu = x_.waitForNewWindow(before, 10s);
    }
    ASSERT_TRUE(menu) << "no context menu on the card\n" << readFile(out);
    std::optional<std::pair<int, int>> row;
    std::optional<testkit::Screenshot> shot;
    waitUntil(
        [&] {
          shot = x_.screenshot();
          if (!shot) return false;
          const std::string png = std::string(KELTO_BINARY_DIR) + "/tavrin-card-menu-item.png";
          testkit::ScreenRect part = *menu;
          // The commands' symbols stand in a column of their own on the left: the words are read
          // right of it, where a grey symbol cannot run into a grey word.
          part.x += 26;
          part.width -= 26;
          if (!round.above.empty()) {
            auto over = x_.findText(*shot, *menu, round.above, png);
            if (!over) return false;
            part.height -= over->second + 8 - part.y;
            part.y = over->second + 8;
          }
          row = x_.findText(*shot, part, round.word, png);
          return row.has_value();
        },
        30s);
    ASSERT_TRUE(row) << "the menu shows no " << round.word;
    auto before = x_.windows();
    xdotool({"mousemove", std::to_string(row->first), std::to_string(row->second)});
    std::this_thread::sleep_for(200ms);
    xdotool({"click", "1"});
    auto raised = x_.waitForNewWindow(before, 3s);
    if (round.word == "Klonla") {
      // The sheet's sentence stands whole, to its last word.
      ASSERT_TRUE(raised) << "no clone sheet";
      std::optional<std::pair<int, int>> end;
      waitUntil(
          [&] {
            shot = x_.screenshot();
            if (shot) end = x_.findText(*shot, *raised, "kopyalanmaz", dir_ / "menu-clone.png");
            return end.has_value();
          },
          30s);
      EXPECT_TRUE(end) << "the clone sheet's sentence is cut";
    }
    if (round.clickAlertButton) {
      ASSERT_TRUE(raised) << "no alert";
      std::optional<std::pair<int, int>> button;
      waitUntil(
          [&] {
            shot = x_.screenshot();
            if (shot) button = x_.findText(*shot, *raised, "Taşı", dir_ / "menu-alert.png");
            return button.has_value();
          },
          30s);
      ASSERT_TRUE(button) << "the alert shows no \"Çöp Sepeti'ne Taşı\"";
      xdotool({"mousemove", std::to_string(button->first), std::to_string(button->second)});
      std::this_thread::sleep_for(200ms);
      xdotool({"click", "1"});
    } else {
      xdotool({"mousemove", cardX, cardY});
      std::this_thread::sleep_for(300ms);
      xdotool({"key", "Return"});
    }
    std::this_thread::sleep_for(1500ms);
    xdotool({"mousemove", cardX, cardY});
    xdotool({"key", "Escape"});
    std::this_thread::sleep_for(1500ms);
    screenshot("tavrin-card-menu-" + std::to_string(n - 1));
    for (pid_t pid : proc::processIDs()) {
      auto st = proc::stat(pid);
      if (st && st->ppid == app_.pid()) runners_.push_back(pid);
    }
    app_.signal(SIGTERM);
    const auto end = app_.wait();
    app_ = proc::Child();
    EXPECT_TRUE(end.succeeded() || end.code() == -SIGTERM) << "ended with " << end.code() << "\n" << readFile(out);
  }
}

// The new-VM assistant's page for an existing disk, as the server shows it: the drop zone's
// dashed border is whole, its bottom edge drawn above the footer as its top edge is. An edge is
// a line of pixels whose ink (what differs from the window's background beside the page) comes
// and goes in short dashes across the zone's whole width.
TEST_F(RealDisplayTest, TheExistingDiskPageShowsTheWholeDropZoneAboveTheFooter) {
  const std::string out = dir_ / "wizard-disk.out";
  startApp({{"KELTO_UI_DEMO", "wizard1-disk"}, {"KELTO_UI_APPEARANCE", "light"}, {"TMPDIR", dir_.path()}}, out);
  auto window = x_.waitForWindow("Yeni Sanal Makine Sihirbazı", 120s);
  ASSERT_TRUE(window) << readFile(out);
  // The zone is 692 wide, 32 in from the window's left edge; the footer is the window's last 60.
  const int left = window->x + 32 + 12, right = window->x + 32 + 692 - 12;
  const int footerTop = window->y + window->height - 60;
  auto level = [](const std::array<uint8_t, 3>& p) { return int(p[0]) + int(p[1]) + int(p[2]); };
  auto dashedRows = [&](const testkit::Screenshot& shot) {
    std::vector<int> rows;
    for (int y = window->y + window->height / 2; y < window->y + window->height; ++y) {
      const int paper = level(shot.pixel(window->x + 12, y));
      int changes = 0, inkedEighths = 0;
      bool last = false;
      std::array<bool, 8> inked{};
      for (int x = left; x < right; ++x) {
        bool ink = std::abs(level(shot.pixel(x, y)) - paper) > 30;
        if (ink != last) ++changes;
        if (ink) inked[size_t((x - left) * 8 / (right - left))] = true;
        last = ink;
      }
      for (bool i : inked) inkedEighths += i;
      if (changes > 60 && inkedEighths == 8 && (rows.empty() || rows.back() < y - 2)) rows.push_back(y);
    }
    return rows;
  };
  std::optional<testkit::Screenshot> shot;
  std::vector<int> rows;
  waitUntil(
      [&] {
        shot = x_.screenshot();
        if (shot) rows = dashedRows(*shot);
        return rows.size() >= 2;
      },
      60s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(std::string(KELTO_BINARY_DIR) + "/tavrin-assistant-disk.png", *window));
  ASSERT_GE(rows.size(), 2u) << "the drop zone's dashed top and bottom edges are not both drawn";
  const int top = rows[rows.size() - 2], bottom = rows.back();
  EXPECT_NEAR(bottom - top, 51, 2) << "the lowest dashed edges are not the zone's (52 high)";
  EXPECT_LT(bottom, footerTop) << "the zone's bottom edge lies in the footer";
}

// The settings-window demonstration shows each page of the fixture VM; the process is the
// application's executable file, named as the runners' owner records expect.
TEST_F(RealDisplayTest, SettingsDemonstrationShowsEveryPage) {
  for (std::string page : {"genel", "donanim", "paylasim", "baslangic", "kesintisiz", "yedekleme"}) {
    const std::string out = dir_ / ("config-" + page + ".out");
    startApp({{"KELTO_UI_DEMO", "config:" + page}, {"TMPDIR", dir_.path()}}, out);
    ASSERT_TRUE(waitUntil([&] { return readFile(out).find("DEMO_WINDOW_ID=") != std::string::npos; }, 30s))
        << readFile(out);
    auto facts = kelto::ProcessQueries::processFacts(app_.pid());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->executableName, kelto::AppControlChannel::appExecutableName);
    auto area = x_.waitForWindow("Windows 11 — ", 30s);
    ASSERT_TRUE(area) << page;
    // The page is drawn: its window holds more than a flat colour once it has painted.
    std::optional<testkit::Screenshot> shot;
    waitUntil(
        [&] {
          shot = screenshot("tavrin-config-" + page);
          return shot && shot->colourCount(*area) > 8;
        },
        30s);
    ASSERT_TRUE(shot);
    EXPECT_GT(shot->colourCount(*area), 8u) << page;
    app_.signal(SIGTERM);
    app_.wait();
    app_ = proc::Child();
    EXPECT_FALSE(fs::exists(dir_ / "kelto-ui-demo")) << "the demonstration writes nothing";
  }
}

// The same page in the light and in the dark appearance: the window's background and text swap
// their shades (the page is mostly background, so its mean brightness tells them apart) and the
// labels stay readable in both.
TEST_F(RealDisplayTest, SettingsDemonstrationDrawsInEitherAppearance) {
  std::map<std::string, double> brightness;
  for (std::string appearance : {"light", "dark"}) {
    const std::string out = dir_ / ("config-" + appearance + ".out");
    startApp({{"KELTO_UI_DEMO", "config:baslangic"}, {"KELTO_UI_APPEARANCE", appearance}, {"TMPDIR", dir_.path()}},
             out);
    ASSERT_TRUE(waitUntil([&] { return readFile(out).find("DEMO_WINDOW_ID=") != std::string::npos; }, 30s))
        << readFile(out);
    auto area = x_.waitForWindow("Windows 11 — ", 30s);
    ASSERT_TRUE(area) << appearance;
    std::optional<testkit::Screenshot> shot;
    std::string text;
    waitUntil(
        [&] {
          shot = screenshot("tavrin-config-baslangic-" + appearance);
          if (!shot || shot->colourCount(*area) <= 8) return false;
          text = readText(*shot, *area, "config-" + appearance + "-text");
          return text.find("Otomatik") != std::string::npos;
        },
        60s);
    ASSERT_TRUE(shot);
    EXPECT_NE(text.find("Otomatik"), std::string::npos) << appearance << ": tesseract read: " << text;
    const auto window = shot->crop(*area);
    double sum = 0;
    for (size_t i = 0; i + 2 < window.rgb.size(); i += 3)
      sum += 0.299 * window.rgb[i] + 0.587 * window.rgb[i + 1] + 0.114 * window.rgb[i + 2];
    brightness[appearance] = window.rgb.empty() ? 0 : sum / double(window.rgb.size() / 3);
    app_.signal(SIGTERM);
    app_.wait();
    app_ = proc::Child();
  }
  EXPECT_GT(brightness["light"], 150) << "the light page is drawn on a light background";
  EXPECT_LT(brightness["dark"], 100) << "the dark page is drawn on a dark background";
}

// The runner's tool bar hidden from its Görünüm menu: the window gives up the bar's room, and no
// empty band stays where the bar was (rows of one colour across the whole window, as many as the
// bar was high).
TEST_F(RealDisplayTest, HidingTheRunnersToolBarLeavesNoEmptyBand) {
  const std::string out = dir_ / "toolbar.out";
  startRunnerDemo("paused", out);
  auto area = x_.waitForWindow("Windows 11", 120s);
  ASSERT_TRUE(area) << readFile(out);
  std::this_thread::sleep_for(2s);
  area = x_.waitForWindow("Windows 11", 30s);
  ASSERT_TRUE(area);
  std::optional<testkit::Screenshot> shot;
  std::optional<std::pair<int, int>> title;
  waitUntil(
      [&] {
        shot = x_.screenshot();
        if (shot) title = x_.findText(*shot, {area->x, area->y, area->width, 30}, "Görünüm", dir_ / "toolbar-bar.png");
        return title.has_value();
      },
      60s);
  ASSERT_TRUE(title) << "no Görünüm menu on the bar";
  auto before = x_.windows();
  xdotool({"mousemove", std::to_string(title->first), std::to_string(title->second)});
  xdotool({"click", "1"});
  auto menu = x_.waitForNewWindow(before, 30s);
  ASSERT_TRUE(menu) << "the Görünüm menu does not open";
  std::optional<std::pair<int, int>> item;
  waitUntil(
      [&] {
        shot = x_.screenshot();
        if (shot) item = x_.findText(*shot, *menu, "Çubuğunu", dir_ / "toolbar-menu.png");
        return item.has_value();
      },
      30s);
  ASSERT_TRUE(item) << "no Araç Çubuğunu Gizle in the menu";
  xdotool({"mousemove", std::to_string(item->first), std::to_string(item->second)});
  xdotool({"click", "1"});
  std::this_thread::sleep_for(1500ms);
  auto hidden = x_.waitForWindow("Windows 11", 30s);
  ASSERT_TRUE(hidden);
  EXPECT_LT(hidden->height, area->height) << "the window kept the bar's room";
  shot = screenshot("tavrin-runner-toolbar-hidden");
  ASSERT_TRUE(shot);
  int run = 0, longest = 0;
  for (int y = hidden->y; y < hidden->y + hidden->height; ++y) {
    run = shot->colourCount({hidden->x, y, hidden->width, 1}) == 1 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 16) << "an empty band of " << longest << " rows";
}

// A laptop's screen of 1280 × 800: every window of the control centre and of the runner lies
// on it whole, each page of the VM settings with its Kaydet button in view.
class LaptopScreenTest : public RealDisplayTest {
 protected:
  LaptopScreenTest() : RealDisplayTest(1280, 800) {}
  static constexpr int width = 1280, height = 800;
};

TEST_F(LaptopScreenTest, EveryWindowFitsTheScreen) {
  struct Scene {
    std::string demo;      // KELTO_UI_DEMO, or HV_UI_DEMO for the runner's window
    bool runner;
    std::string title;     // of the window that must show
    std::string word;      // read in it
  };
  const std::vector<Scene> scenes = {
      {"config:genel", false, "Windows 11 — ", "Kaydet"},
      {"config:donanim", false, "Windows 11 — ", "Kaydet"},
      {"config:paylasim", false, "Windows 11 — ", "Kaydet"},
      {"config:baslangic", false, "Windows 11 — ", "Kaydet"},
      {"config:kesintisiz", false, "Windows 11 — ", "Kaydet"},
      {"config:yedekleme", false, "Windows 11 — ", "Kaydet"},
      {"cc", false, "^Kontrol Merkezi$", "Windows"},
      {"prefs", false, ".", ""},
      {"sendkeys", false, ".", "Kaydet"},
      {"snapmgr", false, "Anlık", ""},
      {"wizard1", false, "Yeni Sanal Makine Sihirbazı", ""},
      {"paused", true, "Windows 11", ""},
  };
  int n = 0;
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.demo);
    const std::string out = dir_ / ("fit-" + std::to_string(n) + ".out");
    if (scene.runner) {
      startRunnerDemo(scene.demo, out);
    } else {
      startApp({{"KELTO_UI_DEMO", scene.demo}, {"TMPDIR", dir_.path()}}, out);
    }
    auto area = x_.waitForWindow(scene.title, 120s);
    ASSERT_TRUE(area) << readFile(out);
    // The demonstrations show what they show within a second or two; every window, the
    // manager's frame included, must then lie on the screen.
    std::this_thread::sleep_for(3s);
    area = x_.waitForWindow(scene.title, 30s);
    ASSERT_TRUE(area);
    for (const auto& [id, frame] : x_.windows()) {
      EXPECT_GE(frame.x, 0) << id;
      EXPECT_GE(frame.y, 0) << id;
      EXPECT_LE(frame.x + frame.width, width) << id << " is " << frame.width << " wide";
      EXPECT_LE(frame.y + frame.height, height) << id << " is " << frame.height << " high";
    }
    auto shot = screenshot("tavrin-fit-" + std::to_string(n++));
    ASSERT_TRUE(shot);
    if (!scene.word.empty()) {
      std::optional<std::pair<int, int>> word;
      waitUntil(
          [&] {
            shot = x_.screenshot();
            if (shot) word = x_.findText(*shot, *area, scene.word, dir_ / "fit-word.png");
            return word.has_value();
          },
          30s);
      EXPECT_TRUE(word) << scene.word << " is not in view";
    }
    if (scene.demo == "config:donanim" && shot) {
      // The page taller than the screen moves under the wheel; the buttons stay.
      const testkit::ScreenRect page{area->x, area->y + 80, area->width, area->height - 160};
      const auto before = shot->crop(page);
      xdotool({"mousemove", std::to_string(page.x + page.width / 2), std::to_string(page.y + page.height / 2)});
      xdotool({"click", "--repeat", "5", "--delay", "80", "5"});
      bool moved = waitUntil(
          [&] {
            shot = x_.screenshot();
            return shot && shot->crop(page).rgb != before.rgb;
          },
          30s);
      EXPECT_TRUE(moved) << "the wheel does not scroll the page";
      EXPECT_TRUE(shot && x_.findText(*shot, *area, "Kaydet", dir_ / "fit-scrolled.png")) << "Kaydet scrolled away";
    }
    app_.signal(SIGTERM);
    app_.wait();
    app_ = proc::Child();
  }
}


// The windows that keep their frames, used on a 1440 × 900 screen and made nearly as large as
// it, then opened again on a laptop's 1280 × 800: each comes back whole on the smaller screen,
// the window manager's title bar included.
class ScreenChangeTest : public RealDisplayTest {
 protected:
  ScreenChangeTest() : RealDisplayTest(1440, 900) {}
};

TEST_F(ScreenChangeTest, FramesKeptOnALargerScreenComeBackWhollyOnTheSmallerOne) {
  struct Scene {
    std::string demo, title, key;
  };
  const std::vector<Scene> scenes = {
      {"cc", "^Kontrol Merkezi$", "NSWindow Frame kelto.ControlCenter"},
      {"snapmgr", "Anlık", "NSWindow Frame kelto.snapshotManager"},
  };
  const std::map<std::string, std::string> config = {{"TMPDIR", dir_.path()},
                                                     {"XDG_CONFIG_HOME", dir_ / "home/.config"}};
  auto withDemo = [&](const std::string& demo) {
    auto extra = config;
    extra["KELTO_UI_DEMO"] = demo;
    return extra;
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.demo);
    const std::string out = dir_ / ("large-" + scene.demo + ".out");
    startApp(withDemo(scene.demo), out);
    ASSERT_TRUE(x_.waitForWindow(scene.title, 120s)) << readFile(out);
    std::string id = xdotool({"search", "--onlyvisible", "--name", scene.title});
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    // Moved to the top left and made as large as the screen leaves, as a person drags it; the
    // frame is kept as the window system reports it.
    bool kept = waitUntil(
        [&] {
          xdotool({"windowsize", "--sync", id, "1400", "850"});
          xdotool({"windowmove", "--sync", id, "39", "20"});
          std::this_thread::sleep_for(500ms);
          for (const auto& entry : fs::recursive_directory_iterator(dir_ / "home/.config"))
            if (entry.is_regular_file() && readFile(entry.path()).find("1400 850") != std::string::npos)
              return readFile(entry.path()).find(scene.key) != std::string::npos;
          return false;
        },
        60s);
    ASSERT_TRUE(kept) << "no frame of 1400 × 850 kept under " << scene.key;
    app_.signal(SIGTERM);
    app_.wait();
    app_ = proc::Child();
  }

  // The same home on the laptop's screen.
  testkit::RealDisplay laptop(1280, 800);
  std::string why;
  ASSERT_TRUE(laptop.start(&why)) << why;
  display_ = laptop.display();
  int n = 0;
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.demo);
    const std::string out = dir_ / ("small-" + scene.demo + ".out");
    startApp(withDemo(scene.demo), out);
    auto area = laptop.waitForWindow(scene.title, 120s);
    ASSERT_TRUE(area) << readFile(out);
    std::this_thread::sleep_for(2s);
    area = laptop.waitForWindow(scene.title, 30s);
    ASSERT_TRUE(area);
    // Its own area lies on the screen with the title bar's room above it ...
    EXPECT_GE(area->y, 16) << "the title bar is above the screen";
    EXPECT_GE(area->x, 0);
    EXPECT_LE(area->x + area->width, 1280);
    EXPECT_LE(area->y + area->height, 800);
    // ... and so does every frame the manager puts round a window.
    for (const auto& [wid, frame] : laptop.windows()) {
      EXPECT_GE(frame.x, 0) << wid;
      EXPECT_GE(frame.y, 0) << wid;
      EXPECT_LE(frame.x + frame.width, 1280) << wid << " is " << frame.width << " wide";
      EXPECT_LE(frame.y + frame.height, 800) << wid << " is " << frame.height << " high";
    }
    auto shot = laptop.screenshot();
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->writePNG(std::string(KELTO_BINARY_DIR) + "/tavrin-restored-" + std::to_string(n++) + ".png"));
    if (scene.demo == "cc") {
      // A person's resize stops at the window's smallest size (560 × 360), where the cards
      // keep their text; the window manager is told it.
      std::string id = xdotool({"search", "--onlyvisible", "--name", scene.title});
      id = id.substr(0, id.find('\n'));
      xdotool({"windowsize", "--sync", id, "420", "320"});
      std::this_thread::sleep_for(1s);
      auto small = laptop.waitForWindow(scene.title, 30s);
      ASSERT_TRUE(small);
      EXPECT_GE(small->width, 560);
      EXPECT_GE(small->height, 360);
    }
    app_.signal(SIGTERM);
    app_.wait();
    app_ = proc::Child();
  }
}

}  // namespace
