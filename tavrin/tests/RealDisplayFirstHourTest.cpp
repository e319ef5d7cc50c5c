// The application's first hour on a real X display, as a person meets it: closing the control
// center's window on a desktop without a tray ends the program (nothing of it stays on the
// screen, so nothing may stay running); with a tray the icon keeps it, and starting kelto-app
// again brings that window back instead of opening the library a second time; the menus show
// the control key's shortcuts as Qt programs do, and the keys do what the menus say.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "core/library/VMStore.h"
#include "platform/proc/Process.h"
#include "platform/testkit/RealDisplay.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace tavrin_first_hour {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavtest::readFile;

std::string lowerCase(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text's letters and digits only.
std::string letters(const std::string& text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  return out;
}

// Whether the child has ended (a zombie its Child has not reaped yet, or gone).
bool ended(const proc::Child& child) {
  const std::string stat = readFile("/proc/" + std::to_string(child.pid()) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

class FirstHourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(x_.start(&why)) << why;
    fs::create_directories(dir_ / "home");
    ::mkdir((dir_ / "run").c_str(), 0700);
    lib_ = dir_ / "lib";
    fs::create_directories(lib_);
    // A VM in the library: over an empty one the new-VM assistant opens as well.
    kelto::VMStore store(lib_, nullptr, kelto::VMStore::systemTrash());
    store.create(kelto::VMConfig("Deneme", 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {}), 1);
  }
  void TearDown() override {
    for (auto* child : {&first_, &second_})
      if (child->valid()) {
        child->signal(SIGKILL);
        child->wait();
      }
  }

  proc::Child startApp(const std::string& out, std::map<std::string, std::string> extra = {}) {
    proc::Spec spec;
    spec.executable = TAVRIN_EXE;
    proc::Environment env;
    extra.insert({{"HOME", dir_ / "home"},
                  {"TMPDIR", dir_.path()},
                  {"XDG_RUNTIME_DIR", dir_ / "run"},
                  {"KELTO_STORE_ROOT", lib_},
                  {"KELTO_NO_AUTOSTART", "1"}});
    for (const auto& entry : x_.environment(extra)) {
      const size_t eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    spec.environment = env;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    spec.output = proc::Stream::descriptor(fd);
    spec.error = proc::Stream::descriptor(fd);
    proc::Child child = proc::Child::spawn(spec);
    ::close(fd);
    return child;
  }

  // The control center's window id, once it is on the screen.
  std::string controlCenterWindow(std::chrono::seconds limit = 180s) {
    std::string id;
    testkit::waitUntil(
        [&] {
          id = x_.xdotool({"search", "--onlyvisible", "--name", "^Kontrol Merkezi$"});
          return !id.empty();
        },
        limit);
    return id.substr(0, id.find('\n'));
  }

  // The window closed as a person closes it: Alt+F4, which the window manager turns into the
  // close request.
  // Pressed again while the window is still there: a key sent before the manager gave the
  // window the focus goes elsewhere.
  void closeWithTheKeyboard(const std::string& window) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      x_.xdotool({"windowactivate", "--sync", window});
      x_.xdotool({"key", "alt+F4"});
      if (testkit::waitUntil([&] { return !visible(window); }, 10s)) return;
    }
  }
  bool visible(const std::string& window) {
    std::istringstream ids(x_.xdotool({"search", "--onlyvisible", "--name", "^Kontrol Merkezi$"}));
    for (std::string id; std::getline(ids, id);)
      if (id == window) return true;
    return false;
  }

  // Starts the control center on a desktop whose MIME defaults are looked up only in empty
  // folders: no program is known to open a folder, whatever the machine has installed.
  proc::Child startWithoutAFileManager(const std::string& out) {
    fs::create_directories(dir_ / "share/applications");
    fs::create_directories(dir_ / "etc");
    return startApp(out, {{"XDG_DATA_DIRS", dir_ / "share"},
                          {"XDG_DATA_HOME", dir_ / "share"},
                          {"XDG_CONFIG_DIRS", dir_ / "etc"},
                          {"XDG_CONFIG_HOME", dir_ / "etc"},
                          {"XDG_CURRENT_DESKTOP", ""}});
  }

  // Does `gesture` until `area` reads "Finder'da gösterilemedi" (a key sent before the window
  // had the focus is lost); the text read last, lower-cased. The picture stays as `kept`.
  std::string revealFailureAfter(const std::function<void()>& gesture, const testkit::ScreenRect& area,
                                 const std::string& name, const std::string& kept) {
    std::string text;
    for (int attempt = 0; attempt < 4 && letters(text).find("gsterilemedi") == std::string::npos; ++attempt) {
      gesture();
      testkit::waitUntil(
          [&] {
            auto shot = x_.screenshot();
            text = shot ? lowerCase(x_.readText(*shot, area, dir_ / name)) : "";
            if (shot) shot->writePNG(fs::path(KELTO_BINARY_DIR) / kept, area);
            return letters(text).find("gsterilemedi") != std::string::npos;
          },
          20s);
    }
    return text;
  }

  testkit::RealDisplay x_;
  tavtest::TempDir dir_;
  std::string lib_;
  proc::Child first_, second_;
};

TEST_F(FirstHourTest, WithoutATrayClosingTheWindowEndsTheProgram) {
  const std::string out = dir_ / "app.out";
  first_ = startApp(out);
  const std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  closeWithTheKeyboard(window);
  // No tray holds the menu-bar item (which is on by default): with the window gone nothing of
  // the program is left on the screen, so it must not go on running.
  const bool gone = testkit::waitUntil([&] { return ended(first_); }, 60s);
  // The server takes a window away once it has read that its program's connection closed: on a
  // busy machine that comes a moment after the program ended.
  EXPECT_TRUE(testkit::waitUntil(
      [&] { return x_.xdotool({"search", "--onlyvisible", "--name", "^Kontrol Merkezi$"}).empty(); }, 30s));
  ASSERT_TRUE(gone) << "kelto-app runs on with no window and no tray icon\n" << readFile(out);
  EXPECT_TRUE(first_.wait().succeeded()) << readFile(out);
}

TEST_F(FirstHourTest, ASecondStartBringsTheRunningControlCenterBack) {
  const fs::path traces = dir_ / "trayer.out";
  std::optional<testkit::ScreenRect> panel;
  for (int attempt = 0; attempt < 3 && !panel; ++attempt) {
    const pid_t tray = x_.spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                 "28", "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"},
                                traces);
    ASSERT_GT(tray, 0);
    panel = x_.waitForWindow("^panel$", 60s);
    if (!panel) ::kill(tray, SIGKILL);  // the display reaps it with its other children
  }
  ASSERT_TRUE(panel) << readFile(traces);
  const std::string out = dir_ / "first.out";
  first_ = startApp(out);
  std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  // The tray shows the icon: closing the window leaves the program there, in the tray.
  closeWithTheKeyboard(window);
  ASSERT_FALSE(visible(window));
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(ended(first_)) << readFile(out);

  // Started again over the same library: the second process hands over and ends at once ...
  const std::string secondOut = dir_ / "second.out";
  second_ = startApp(secondOut);
  ASSERT_TRUE(testkit::waitUntil([&] { return ended(second_); }, 120s))
      << "a second kelto-app runs over the same library\n" << readFile(secondOut);
  EXPECT_TRUE(second_.wait().succeeded()) << readFile(secondOut);
  // ... and the first one's window is back on the screen, the only one, with its card.
  window = controlCenterWindow(60s);
  ASSERT_FALSE(window.empty()) << readFile(out);
  EXPECT_FALSE(ended(first_));
  std::istringstream ids(x_.xdotool({"search", "--onlyvisible", "--name", "^Kontrol Merkezi$"}));
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(ids), {}, '\n'), 1);
  auto area = x_.waitForWindow("^Kontrol Merkezi$", 30s);
  ASSERT_TRUE(area);
  std::string text;
  testkit::waitUntil(
      [&] {
        x_.xdotool({"windowactivate", "--sync", window});
        auto shot = x_.screenshot();
        text = shot ? lowerCase(x_.readText(*shot, *area, dir_ / "back.png")) : "";
        if (shot && text.find("deneme") != std::string::npos)
          shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-second-start.png", *area);
        return text.find("deneme") != std::string::npos;
      },
      60s);
  EXPECT_NE(text.find("deneme"), std::string::npos) << "tesseract read: " << text;
}

// Minimised through the window manager, the control centre comes back when kelto-app is started
// again: the second process hands over, and the first shows its window on the screen.
TEST_F(FirstHourTest, ASecondStartBringsAMinimisedControlCenterBack) {
  const std::string out = dir_ / "first.out";
  first_ = startApp(out);
  const std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  bool minimised = false;
  for (int attempt = 0; attempt < 6 && !minimised; ++attempt) {
    x_.xdotool({"windowminimize", "--sync", window});
    minimised = testkit::waitUntil([&] { return !visible(window); }, 10s);
  }
  ASSERT_TRUE(minimised) << "the window manager did not minimise the window";
  std::this_thread::sleep_for(1s);
  const std::string secondOut = dir_ / "second.out";
  second_ = startApp(secondOut);
  ASSERT_TRUE(testkit::waitUntil([&] { return ended(second_); }, 120s)) << readFile(secondOut);
  EXPECT_TRUE(second_.wait().succeeded()) << readFile(secondOut);
  EXPECT_TRUE(testkit::waitUntil([&] { return visible(window); }, 60s))
      << "the minimised window stayed hidden\n" << readFile(out);
  EXPECT_FALSE(ended(first_));
}

// Ctrl+W closes the control centre's window as its close box does (without a tray the program
// then ends).
TEST_F(FirstHourTest, CtrlWClosesTheControlCenter) {
  const std::string out = dir_ / "app.out";
  first_ = startApp(out);
  const std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  bool closed = false;
  for (int attempt = 0; attempt < 6 && !closed; ++attempt) {
    x_.xdotool({"windowactivate", "--sync", window});
    x_.xdotool({"key", "ctrl+w"});
    closed = testkit::waitUntil([&] { return !visible(window); }, 10s);
  }
  EXPECT_TRUE(closed) << "Ctrl+W left the window open\n" << readFile(out);
  EXPECT_TRUE(testkit::waitUntil([&] { return ended(first_); }, 60s)) << readFile(out);
}

TEST_F(FirstHourTest, TheMenusShowCtrlShortcutsAndCtrlCommaOpensThePreferences) {
  const std::string out = dir_ / "app.out";
  first_ = startApp(out);
  const std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  auto area = x_.waitForWindow("^Kontrol Merkezi$", 30s);
  ASSERT_TRUE(area);
  x_.xdotool({"windowactivate", "--sync", window});

  // The File menu, opened with the pointer as a person opens it.
  std::optional<std::pair<int, int>> dosya;
  testkit::waitUntil(
      [&] {
        auto shot = x_.screenshot();
        if (shot) dosya = x_.findText(*shot, {area->x, area->y, area->width, 40}, "Dosya", dir_ / "menubar.png");
        return dosya.has_value();
      },
      60s);
  ASSERT_TRUE(dosya) << "no \"Dosya\" in the menu bar";
  std::optional<testkit::ScreenRect> menu;
  std::map<uint32_t, testkit::ScreenRect> before;
  for (int attempt = 0; attempt < 4 && !menu; ++attempt) {
    before = x_.windows();
    x_.xdotool({"mousemove", "--sync", std::to_string(dosya->first), std::to_string(dosya->second)});
    x_.xdotool({"click", "1"});
    menu = x_.waitForNewWindow(before, 20s);
  }
  ASSERT_TRUE(menu) << "the File menu did not open";
  std::string text;
  testkit::waitUntil(
      [&] {
        auto shot = x_.screenshot();
        text = shot ? lowerCase(x_.readText(*shot, *menu, dir_ / "file-menu.png")) : "";
        if (shot && letters(text).find("makinectrln") != std::string::npos)
          shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-file-menu.png", *menu);
        return letters(text).find("makinectrln") != std::string::npos;
      },
      60s);
  // "Yeni Sanal Makine…  Ctrl+N" (tesseract reads the plus sign as it likes, so only the
  // letters count).
  EXPECT_NE(text.find("yeni sanal makine"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(letters(text).find("makinectrln"), std::string::npos) << "tesseract read: " << text;
  x_.xdotool({"key", "Escape"});
  // The menu goes (it would take the next key).
  ASSERT_TRUE(testkit::waitUntil([&] { return x_.windows().size() <= before.size(); }, 30s));

  // The key the menu names for the preferences does what it says.
  x_.xdotool({"windowactivate", "--sync", window});
  x_.xdotool({"key", "ctrl+comma"});
  EXPECT_TRUE(x_.waitForWindow("^Tercihler$", 60s)) << "Ctrl+, opened no preferences window\n" << readFile(out);
}

// On the first start (an empty library) the new-VM assistant comes up over the control center,
// with the focus: the person is meant to start there, not to hunt for it behind the library.
TEST_F(FirstHourTest, OnTheFirstStartTheAssistantIsInFrontWithTheFocus) {
  fs::remove_all(lib_);
  fs::create_directories(lib_);
  const std::string out = dir_ / "app.out";
  first_ = startApp(out);
  ASSERT_FALSE(controlCenterWindow().empty()) << readFile(out);
  std::string assistant;
  testkit::waitUntil(
      [&] {
        assistant = x_.xdotool({"search", "--onlyvisible", "--name", "^Yeni Sanal Makine Sihirbazı"});
        return !assistant.empty();
      },
      120s);
  assistant = assistant.substr(0, assistant.find('\n'));
  ASSERT_FALSE(assistant.empty()) << readFile(out);
  auto area = x_.waitForWindow("^Yeni Sanal Makine Sihirbazı", 30s);
  ASSERT_TRUE(area);
  // Nothing here raises a window: what the screen shows is what the program and the window
  // manager made of the start.
  std::string active, text;
  testkit::waitUntil(
      [&] {
        active = x_.xdotool({"getactivewindow"});
        active = active.substr(0, active.find('\n'));
        auto shot = x_.screenshot();
        text = shot ? lowerCase(x_.readText(*shot, *area, dir_ / "welcome.png")) : "";
        if (shot) shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-welcome.png");
        return active == assistant && letters(text).find("kurulumkayna") != std::string::npos;
      },
      60s);
  EXPECT_EQ(active, assistant) << "the focus is not on the assistant\n" << readFile(out);
  // The first page's own words, read where the assistant stands: not covered by the library.
  EXPECT_NE(letters(text).find("kurulumkayna"), std::string::npos) << "tesseract read: " << text;
}

// A bundle moved into the library folder, and one deleted from it, by hand or by another
// program: the open window's cards follow without the person asking for a reload.
TEST_F(FirstHourTest, TheCardsFollowBundlesAddedAndRemovedInTheLibraryFolder) {
  const std::string out = dir_ / "app.out";
  first_ = startApp(out);
  const std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  auto area = x_.waitForWindow("^Kontrol Merkezi$", 30s);
  ASSERT_TRUE(area);
  auto read = [&](const std::string& png) {
    x_.xdotool({"windowactivate", "--sync", window});
    auto shot = x_.screenshot();
    return shot ? lowerCase(x_.readText(*shot, *area, dir_ / png)) : std::string();
  };
  std::string text;
  ASSERT_TRUE(testkit::waitUntil([&] { return (text = read("before.png")).find("deneme") != std::string::npos; }, 60s))
      << "tesseract read: " << text;

  // Made elsewhere and moved in whole, as a person drops a folder in the file manager.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  kelto::VMStore other(elsewhere, nullptr, kelto::VMStore::systemTrash());
  const auto made = other.create(kelto::VMConfig("Yedek", 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {}), 1);
  fs::rename(made.url, fs::path(lib_) / fs::path(made.url).filename());
  testkit::waitUntil([&] { return (text = read("added.png")).find("yedek") != std::string::npos; }, 60s);
  EXPECT_NE(text.find("yedek"), std::string::npos) << "the moved-in VM has no card; tesseract read: " << text;

  // The first one deleted from the folder: its card goes.
  kelto::VMStore store(lib_, nullptr, kelto::VMStore::systemTrash());
  for (const auto& bundle : store.list())
    if (bundle.config.name == "Deneme") fs::remove_all(bundle.url);
  testkit::waitUntil(
      [&] {
        text = read("removed.png");
        return text.find("deneme") == std::string::npos && text.find("yedek") != std::string::npos;
      },
      60s);
  EXPECT_EQ(text.find("deneme"), std::string::npos) << "the deleted VM keeps its card; tesseract read: " << text;
  EXPECT_NE(text.find("yedek"), std::string::npos) << "tesseract read: " << text;
}

// A desktop without a file manager: "Finder'da Göster" says why nothing opens instead of
// doing nothing.
TEST_F(FirstHourTest, ShowingAVMsFolderWithoutAFileManagerSaysWhy) {
  const std::string out = dir_ / "app.out";
  first_ = startWithoutAFileManager(out);
  const std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  auto area = x_.waitForWindow("^Kontrol Merkezi$", 30s);
  ASSERT_TRUE(area);
  // The card selected (the only one), then the menu's key for "Finder'da Göster".
  const std::string text = revealFailureAfter(
      [&] {
        x_.xdotool({"windowactivate", "--sync", window});
        x_.xdotool({"key", "ctrl+shift+r"});
      },
      *area, "reveal.png", "tavrin-reveal-failure.png");
  // "Finder'da gösterilemedi" / "Bu sistemde klasörleri açacak bir dosya yöneticisi kurulu değil."
  EXPECT_NE(letters(text).find("gsterilemedi"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(letters(text).find("dosyay"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(letters(text).find("kurulu"), std::string::npos) << "tesseract read: " << text;
}

// The same without a file manager from the preferences window: its "Finder'da Göster" next to the
// VM folder says why on the window, as the control center does.
TEST_F(FirstHourTest, ThePreferencesRevealWithoutAFileManagerSaysWhy) {
  const std::string out = dir_ / "app.out";
  first_ = startWithoutAFileManager(out);
  const std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  std::optional<testkit::ScreenRect> prefs;
  for (int attempt = 0; attempt < 4 && !prefs; ++attempt) {
    x_.xdotool({"windowactivate", "--sync", window});
    x_.xdotool({"key", "ctrl+comma"});
    prefs = x_.waitForWindow("^Tercihler$", 30s);
  }
  ASSERT_TRUE(prefs) << readFile(out);
  // The button is found on the screen by its title and clicked with the pointer.
  std::optional<std::pair<int, int>> button;
  testkit::waitUntil(
      [&] {
        auto shot = x_.screenshot();
        if (shot) button = x_.findText(*shot, *prefs, "Finder", dir_ / "prefs.png");
        return button.has_value();
      },
      60s);
  ASSERT_TRUE(button) << "no \"Finder'da Göster\" on the preferences window";
  const std::string text = revealFailureAfter(
      [&] {
        x_.xdotool({"mousemove", "--sync", std::to_string(button->first), std::to_string(button->second)});
        x_.xdotool({"click", "1"});
      },
      *prefs, "prefs-reveal.png", "tavrin-prefs-reveal-failure.png");
  // "Finder'da gösterilemedi" / "Bu sistemde klasörleri açacak bir dosya yöneticisi kurulu değil."
  EXPECT_NE(letters(text).find("gsterilemedi"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(letters(text).find("kurulu"), std::string::npos) << "tesseract read: " << text;
}

// A library on ext4: snapshots and clones cannot be made there, and the window says so before
// anyone tries.
TEST_F(FirstHourTest, OverALibraryThatCannotCloneTheWindowSaysWhy) {
  std::string why;
  // Large enough (sparse) that the footer's free space is no warning crowding the line out.
  auto ext4 = kelto::librarytest::LoopVolume::make("ext4", why, "24G");
  if (!ext4) GTEST_SKIP() << why;
  lib_ = *ext4 / "lib";
  std::filesystem::create_directories(lib_);
  kelto::VMStore store(lib_, nullptr, kelto::VMStore::systemTrash());
  store.create(kelto::VMConfig("Deneme", 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {}), 1);
  const std::string out = dir_ / "app.out";
  first_ = startApp(out);
  const std::string window = controlCenterWindow();
  ASSERT_FALSE(window.empty()) << readFile(out);
  auto area = x_.waitForWindow("^Kontrol Merkezi$", 30s);
  ASSERT_TRUE(area);
  // The information line along the window's foot, left of the free space.
  const testkit::ScreenRect foot{area->x, area->y + area->height - 34, area->width * 3 / 4, 34};
  std::string text;
  testkit::waitUntil(
      [&] {
        x_.xdotool({"windowactivate", "--sync", window});
        auto shot = x_.screenshot();
        text = shot ? lowerCase(x_.readText(*shot, foot, dir_ / "no-clones.png")) : "";
        if (shot) shot->writePNG(fs::path(KELTO_BINARY_DIR) / "tavrin-no-clones.png", *area);
        return letters(text).find("desteklemeli") != std::string::npos && text.find("xfs") != std::string::npos;
      },
      60s);
  // "Kitaplığın dosya sistemi dosya klonlarını desteklemeli (XFS, Btrfs); …"
  EXPECT_NE(letters(text).find("desteklemeli"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(text.find("xfs"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(text.find("dosya sistemi"), std::string::npos) << "tesseract read: " << text;
  EXPECT_EQ(text.find("apfs"), std::string::npos) << text;
}

}  // namespace tavrin_first_hour
