// Seamless mode on a real X display: Xvfb, the demo runner with a scripted guest in its own
// process, xdotool finding the three guest windows as real X windows and clicking one as a
// person would, and the server's screen, whose pixels must be each window's crop of the guest
// frame. The screenshot stays in the build folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testkit/RealDisplay.h"
#include "platform/testkit/XvfbServer.h"

extern char** environ;

namespace {

// A child process this test started, stopped by its own pid.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;

  static Child start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, bool captureOut) {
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
    if (captureOut && pipe2(fds, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (fds[1] >= 0) close(fds[1]);
    c.out = fds[0];
    return c;
  }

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

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    pid = -1;
    if (out >= 0) close(out);
    out = -1;
  }
};


// The command's standard output, or none when it failed.
std::optional<std::string> output(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child c = Child::start(argv, env, true);
  if (c.pid <= 0) return std::nullopt;
  std::string all;
  while (auto line = c.readLine(20)) all += *line + "\n";
  int status = 0;
  waitpid(c.pid, &status, 0);
  c.pid = -1;
  c.stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return all;
}

struct GuestWin {
  int64_t id, x, y, w, h;
  uint32_t rgb;
  std::string title;
};

TEST(SeamlessRealDisplayTest, GuestWindowsAreRealXWindowsShowingTheirCropsAndTakeClicks) {
  testkit::XvfbServer xvfb;
  if (!xvfb.start("deps/ui.txt", "1280x800x24")) GTEST_SKIP() << "the X server cannot start here";
  const std::string dpy = xvfb.display;
  Child demo;
  // Whatever happens below, the demo ends with the test (the server after it).
  struct Reaper {
    Child& b;
    ~Reaper() { b.stop(); }
  } reaper{demo};
  const std::vector<std::string> env{"DISPLAY=" + dpy, "QT_QPA_PLATFORM=xcb", "XAUTHORITY=/dev/null"};
  demo = Child::start({SEAMLESS_DISPLAY_DEMO}, env, true);
  ASSERT_GT(demo.pid, 0);

  int guestW = 0, guestH = 0;
  size_t panels = 0;
  std::vector<GuestWin> wins;
  while (auto line = demo.readLine(60)) {
    std::istringstream in(*line);
    std::string word;
    in >> word;
    if (word == "ready") in >> guestW >> guestH >> panels;
    if (word == "win") {
      GuestWin g;
      in >> g.id >> g.x >> g.y >> g.w >> g.h >> std::hex >> g.rgb >> std::dec;
      std::getline(in >> std::ws, g.title);
      wins.push_back(g);
      if (wins.size() == 3) break;
    }
  }
  ASSERT_EQ(wins.size(), 3u) << "the demo never came up";
  ASSERT_EQ(panels, 3u);
  // One guest pixel per screen pixel: the guest display is the X screen.
  ASSERT_EQ(guestW, 1280);
  ASSERT_EQ(guestH, 800);

  // Each guest window is an X window of its own, at its guest place.
  for (auto& g : wins) {
    SCOPED_TRACE(g.title);
    auto ids = output({"xdotool", "search", "--onlyvisible", "--name", "^" + g.title + "$"}, env);
    ASSERT_TRUE(ids);
    std::istringstream in(*ids);
    std::string xid;
    in >> xid;
    ASSERT_FALSE(xid.empty());
    auto geometry = output({"xdotool", "getwindowgeometry", xid}, env);
    ASSERT_TRUE(geometry);
    int px = -1, py = -1, w = -1, h = -1;
    auto pos = geometry->find("Position: ");
    auto size = geometry->find("Geometry: ");
    ASSERT_NE(pos, std::string::npos);
    ASSERT_NE(size, std::string::npos);
    std::sscanf(geometry->c_str() + pos, "Position: %d,%d", &px, &py);
    std::sscanf(geometry->c_str() + size, "Geometry: %dx%d", &w, &h);
    EXPECT_EQ(px, g.x);
    EXPECT_EQ(py, g.y);
    EXPECT_EQ(w, g.w);
    EXPECT_EQ(h, g.h);
  }

  // The screenshot: inside every window the guest's pixels of that window.
  const std::string shot = std::string(KELTO_BINARY_DIR) + "/seamless-real-display.png";
  auto image = testkit::screenshotOfDisplay(dpy);
  ASSERT_TRUE(image) << "no picture of " << dpy;
  EXPECT_TRUE(image->writePNG(shot));
  for (auto& g : wins) {
    int wrong = 0;
    for (int64_t y = g.y + 2; y < g.y + g.h - 2; y += 7)
      for (int64_t x = g.x + 2; x < g.x + g.w - 2; x += 7) {
        const auto c = image->pixel(int(x), int(y));
        if ((uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]) != g.rgb) ++wrong;
      }
    EXPECT_EQ(wrong, 0) << g.title << " (screenshot kept at " << shot << ")";
  }
  // Between the windows the host desktop shows, not the guest's.
  const auto gap = image->pixel(420, 30);
  EXPECT_NE(uint32_t(gap[0]) << 16 | uint32_t(gap[1]) << 8 | gap[2], 0x303030u);

  // A click in the middle window: the guest brings it to the front and gets the press and the
  // release at that guest point.
  const auto& mid = wins[1];
  const int64_t cx = mid.x + 100, cy = mid.y + 120;
  ASSERT_TRUE(output({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}, env));
  bool focused = false;
  std::vector<std::pair<int64_t, int64_t>> presses;
  bool released = false;
  while (!(focused && released)) {
    auto line = demo.readLine(20);
    if (!line) break;
    if (*line == "cmd focus " + std::to_string(mid.id)) focused = true;
    std::istringstream in(*line);
    std::string a, dev, kind;
    long long ax, ay;
    unsigned buttons;
    if ((in >> a >> dev >> kind >> ax >> ay >> buttons) && a == "input" && kind == "pointer") {
      if (buttons & 1) presses.emplace_back(ax, ay);
      if (!(buttons & 1) && !presses.empty()) released = true;
    }
  }
  EXPECT_TRUE(focused);
  ASSERT_FALSE(presses.empty());
  EXPECT_TRUE(released);
  // Absolute coordinates (0...32767) back to guest pixels.
  const double gx = double(presses.front().first) * guestW / 32767, gy = double(presses.front().second) * guestH / 32767;
  EXPECT_NEAR(gx, double(cx), 1.5);
  EXPECT_NEAR(gy, double(cy), 1.5);
}

}  // namespace
