#pragma once
// Shared by the window's tests: offscreen UI on a virtual loop, one known screen, in-memory user
// defaults, and input devices that record what the guest would receive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "pivla/window/GuestActivityMonitor.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestInput.h"
#include "pivla/window/GuestWindow.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/tests/FakeRunExit.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/Responder.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"

namespace pivla::windowtest {

// One line per event a device received, in order across devices: "kbd key 30 down",
// "usb pointer 16383 16383 1", "tab wheel -1".
struct InputLog {
  std::vector<std::string> lines;
  std::vector<double> times;  // the loop's clock at each line
  void clear() {
    lines.clear();
    times.clear();
  }
  std::vector<std::string> of(const std::string& device) const {
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.rfind(device + " ", 0) == 0) out.push_back(l.substr(device.size() + 1));
    return out;
  }
};

class RecordingDevice : public GuestInputDevice {
 public:
  RecordingDevice(std::string name, std::shared_ptr<InputLog> log, runloop::TestLoop* loop)
      : name_(std::move(name)), log_(std::move(log)), loop_(loop) {}
  void sendKey(uint16_t code, bool down) override {
    add("key " + std::to_string(code) + (down ? " down" : " up"));
  }
  void sendPointer(int64_t x, int64_t y, uint8_t buttons) override {
    add("pointer " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(buttons));
  }
  void sendWheel(int64_t delta) override { add("wheel " + std::to_string(delta)); }
  std::optional<uint8_t> keyboardLEDs() const override { return leds; }
  bool driverReady() const override { return ready; }
  std::optional<uint8_t> leds;
  bool ready = true;

 private:
  void add(const std::string& line) {
    log_->lines.push_back(name_ + " " + line);
    log_->times.push_back(loop_ ? loop_->now() : 0);
  }
  std::string name_;
  std::shared_ptr<InputLog> log_;
  runloop::TestLoop* loop_;
};

// A process whose executable is named like the control centre's ("kelto-app"), running until
// the object goes; `folder` receives the copy of the executable.
class FakeControlCentre {
 public:
  explicit FakeControlCentre(const std::filesystem::path& folder) {
    const std::string exe = folder / "kelto-app";
    std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe.c_str(), "kelto-app", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ <= 0) return;
    // Until its executable shows in /proc under its own name.
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    for (int i = 0; i < 400; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink(link, ec).filename() == "kelto-app") break;
      ::usleep(10000);
    }
  }
  ~FakeControlCentre() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeControlCentre(const FakeControlCentre&) = delete;
  FakeControlCentre& operator=(const FakeControlCentre&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline ui::NSScreen testScreen(double w = 1920, double h = 1080, double backing = 1) {
  ui::NSScreen s;
  s.frame = CGRect(0, 0, w, h);
  s.visibleFrame = CGRect(0, 0, w, h - 25);
  s.backingScaleFactor = backing;
  s.displayID = 1;
  s.localizedName = "Test";
  return s;
}

// A window assembled as the runner does, with recording devices.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    ui::NSScreen::setScreensForTesting({testScreen()});
    ui::NSApplication::shared().noteModifiers(0);
  }
  ~WindowTest() override {
    if (frameSink) frameSink->stop();
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    ui::NSApplication::shared().pump();
  }

  // `env` is the window's environment, read as the runner reads its settings; the frame road is
  // the image road unless `surfaces` is set.
  void open(base::Environment env = {}, bool surfaces = false, GuestWindow::Info info = {}) {
    if (!surfaces) env["HV_FRAME_PRESENTER"] = "cgimage";
    // Never the user's own send-key list: a file of the test's (absent unless it writes one).
    env.emplace("KELTO_SENDKEYS_FILE", scratch / "sendkeys.json");
    log = std::make_shared<InputLog>();
    kbd = std::make_shared<RecordingDevice>("kbd", log, &loop);
    tab = std::make_shared<RecordingDevice>("tab", log, &loop);
    usb = std::make_shared<RecordingDevice>("usb", log, &loop);
    frameSink = std::make_shared<davoz::PresentingFrameSink>();
    frameSink->start();
    info.exit = std::make_shared<FakeRunExit>(exits);
    if (!info.cursor) info.cursor = guestCursor;
    if (!info.hooks) info.hooks = &windowHooks;
    info.settings = WindowSettings::fromEnvironment(env, "/home/u");
    GuestWindow::Devices devices{frameSink, kbd, tab, usb};
    parts = GuestWindow::assemble(devices, info);
    loop.runUntilIdle();
    ui::NSApplication::shared().pump();
    log->clear();
  }

  // A packed BGRX frame of one colour.
  static std::vector<uint8_t> frame(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      px[i] = b;
      px[i + 1] = g;
      px[i + 2] = r;
      px[i + 3] = 0;  // the ignored byte, as guests leave it
    }
    return px;
  }
  // As a display device hands a frame in; returns once the window's presenter has had it.
  void deliver(std::span<const uint8_t> px, int w, int h) {
    frameSink->frame(px, w, h);
    frameSink->drain();
  }

  base::testing::ScratchDir scratch{"kelto-window"};
  // The run's guest cursor, which the test's windows show.
  std::shared_ptr<GuestCursor> guestCursor = std::make_shared<GuestCursor>();
  runloop::TestLoop loop;
  testkit::UIDriver driver;
  std::shared_ptr<InputLog> log;
  std::shared_ptr<RecordingDevice> kbd, tab, usb;
  std::shared_ptr<davoz::PresentingFrameSink> frameSink;
  // What the window reaches of the runner, as the runner builds it before the window (open()
  // hands it to the window it makes; a test gives each role before it opens the window).
  GuestWindowHooks windowHooks;
  GuestWindow::Parts parts;
  std::vector<int32_t> exits;
};

}  // namespace pivla::windowtest
