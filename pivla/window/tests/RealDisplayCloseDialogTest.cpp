// The runner's window on a real X display with a window manager: closing it (Alt+F4, as a person
// closes a window) on the board with the power button asks whether the guest is to be shut down
// with the button, and the dialog says so on the screen (read by tesseract), not that there is no
// power button. The picture stays in the build folder as window-close-dialog.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <signal.h>
#include <sstream>

#include "pivla/window/tests/RealDisplaySupport.h"
#include "platform/testkit/RealDisplay.h"

namespace pivla_close_dialog_display {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tesseract's reading with its line breaks and runs of spaces made single spaces.
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const char s = (c == '\n' || c == '\t') ? ' ' : c;
    if (s == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += s;
  }
  return out;
}

TEST(WindowRealDisplayCloseDialogTest, ClosingOnTheBoardWithThePowerButtonOffersTheCleanShutdown) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "window-close-dialog";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", dir / "vars.fd");
  const std::string out = dir / "runner.out";
  const pid_t runner =
      x.spawn({PIVLA_EXE, "uefi"}, out,
              {{"QT_QPA_PLATFORM", "xcb"}, {"HV_WINDOW", "1"}, {"HV_NET", "none"}, {"HV_MEM", "1024"},
               {"HV_VARS", dir / "vars.fd"}, {"HV_PREVIEW", dir / "preview.png"}, {"HV_SHUTDOWN_TIMEOUT", "2"},
               {"HV_ISO", ""}, {"HV_DISK", ""}, {"HV_FRAME_PRESENTER", ""}, {"HV_NAME", "Kapanis Testi"},
               {"HV_GUEST_OS", "linux"}, {"HOME", dir}});
  ASSERT_GT(runner, 0);
  auto window = x.waitForWindow("Kapanis Testi", 300s);
  ASSERT_TRUE(window) << pivla::realdisplay::outputOf(out);

  // The dialog is a window that was not there before the key. Others may come and go meanwhile
  // (the boot splash lifting, on a slow machine), and the manager may still move it after it
  // first shows, so every new window is read where it is now.
  std::map<uint32_t, testkit::ScreenRect> before;
  bool appeared = false;
  for (int attempt = 0; attempt < 6 && !appeared; ++attempt) {
    std::istringstream ids(x.xdotool({"search", "--onlyvisible", "--name", "^Kapanis Testi"}));
    std::string id;
    std::getline(ids, id);
    ASSERT_FALSE(id.empty()) << "the window is gone";
    before = x.windows();
    x.xdotool({"windowactivate", "--sync", id});
    x.xdotool({"key", "alt+F4"});
    appeared = x.waitForNewWindow(before, 20s).has_value();
  }
  ASSERT_TRUE(appeared) << "closing the window showed no dialog\n" << pivla::realdisplay::outputOf(out);

  std::string text;
  std::optional<testkit::Screenshot> shot;
  std::optional<testkit::ScreenRect> dialog;
  testkit::waitUntil(
      [&] {
        shot = x.screenshot();
        if (!shot) return false;
        for (const auto& [window, rect] : x.windows()) {
          if (before.count(window)) continue;
          dialog = rect;
          text = oneLine(x.readText(*shot, rect, dir / "dialog-text.png"));
          if (text.find("temiz kapan") != std::string::npos) return true;
        }
        return false;
      },
      60s);
  ASSERT_TRUE(dialog) << "no new window stayed";
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "window-close-dialog.png", *dialog));
  // The Linux guest is sent the button; nothing says that there is none.
  EXPECT_NE(text.find("Misafire"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(text.find("temiz kapan"), std::string::npos) << "tesseract read: " << text;
  EXPECT_EQ(text.find("henüz yok"), std::string::npos) << "tesseract read: " << text;
  EXPECT_EQ(text.find("Windows"), std::string::npos) << "tesseract read: " << text;
  // Vazgeç: the window stays.
  x.xdotool({"key", "Escape"});
  EXPECT_TRUE(x.waitForWindow("Kapanis Testi", 10s));
  ::kill(runner, SIGKILL);
}

}  // namespace pivla_close_dialog_display
