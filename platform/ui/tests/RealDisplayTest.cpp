// The layer on a real X display: Xvfb, the demo window in its own process, xdotool clicking and
// typing as a person would, and the server's screen, whose surface pixels must equal the
// surface's. The screenshot stays in the build folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testkit/RealDisplay.h"
#include "platform/testkit/XvfbServer.h"
#include "platform/ui/tests/tools/DemoPattern.h"

extern char** environ;

namespace {

// A child process this test started; stopped by its own pid at the end.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when captured
  std::string buffered;

  static Child start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     bool captureOut) {
    Child c;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      bool replaced = false;
      for (auto& x : extraEnv)
        if (s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
      if (!replaced) envStrings.push_back(s);
    }
    for (auto& x : extraEnv) envStrings.push_back(x);
    std::vector<char*> env;
    for (auto& s : envStrings) env.push_back(const_cast<char*>(s.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int fds[2] = {-1, -1};
    if (captureOut && pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (fds[1] >= 0) close(fds[1]);
    c.out = fds[0];
    return c;
  }

  // The next line of output, waiting up to `seconds`.
  std::optional<std::string> readLine(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    for (;;) {
      size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out < 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, size_t(n));
    }
  }

  int wait() {
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      wait();
    }
    if (out >= 0) close(out);
    out = -1;
  }
};

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child c = Child::start(argv, env, false);
  if (c.pid <= 0) return -1;
  int status = c.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}



TEST(RealDisplayTest, XdotoolReachesTheHandlersAndTheScreenShowsTheSurface) {
  testkit::XvfbServer xvfb;
  if (!xvfb.start("deps/ui.txt", "1280x800x24")) GTEST_SKIP() << "the X server cannot start here";
  const std::string dpy = xvfb.display;
  Child demo;
  // Whatever happens below, the demo ends with the test (the server after it).
  struct Reaper {
    Child& b;
    ~Reaper() { b.stop(); }
  } reaper{demo};
  std::vector<std::string> env{"DISPLAY=" + dpy, "QT_QPA_PLATFORM=xcb", "XAUTHORITY=/dev/null"};
  demo = Child::start({UI_DISPLAY_DEMO}, env, true);
  ASSERT_GT(demo.pid, 0);

  std::optional<std::string> ready;
  while (auto line = demo.readLine(30)) {
    EXPECT_NE(*line, "no menu bar");
    if (line->rfind("ready", 0) == 0) {
      ready = line;
      break;
    }
  }
  ASSERT_TRUE(ready) << "the demo window never came up";
  std::istringstream in(*ready);
  std::string word;
  int sx, sy, rowX, rowY, toolX, toolY;
  in >> word >> word >> sx >> sy >> word >> rowX >> rowY >> word >> toolX >> toolY;
  ASSERT_FALSE(in.fail()) << *ready;

  // The screenshot first, while nothing covers the window.
  std::string shot = std::string(KELTO_BINARY_DIR) + "/ui-real-display.png";
  auto image = testkit::screenshotOfDisplay(dpy);
  ASSERT_TRUE(image) << "no picture of " << dpy;
  EXPECT_TRUE(image->writePNG(shot));
  int mismatches = 0;
  for (int y = 0; y < uitest::kDemoSurfaceHeight; ++y)
    for (int x = 0; x < uitest::kDemoSurfaceWidth; ++x) {
      const auto c = image->pixel(sx + x, sy + y);
      const uint32_t pixel = uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
      if (pixel != (uitest::demoPixel(x, y) & 0xffffff)) ++mismatches;
    }
  EXPECT_EQ(mismatches, 0) << "screenshot kept at " << shot;

  // A person clicks the surface view, types, picks a table row and the toolbar button. (A click
  // on the menu bar does not open its menu under Xvfb without a window manager; menus are
  // driven through their Qt objects in the offscreen tests.)
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(run(args, env), 0);
  };
  xdo({"mousemove", std::to_string(sx + 30), std::to_string(sy + 20), "click", "1"});
  xdo({"key", "a"});
  xdo({"mousemove", std::to_string(rowX), std::to_string(rowY), "click", "1"});
  xdo({"mousemove", std::to_string(toolX), std::to_string(toolY), "click", "1"});

  std::vector<std::string> expected{"surface mouseDown 30 100 clicks 1", "surface keyDown 0 a",
                                    "table row 1", "toolbar run"};
  std::vector<std::string> got;
  while (got.size() < expected.size()) {
    auto line = demo.readLine(15);
    if (!line) break;
    got.push_back(*line);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
