// Bringing another program's windows forward on a real X display with a window manager: the
// windows a process shows are found by the process id they carry and activated; a process that
// shows none, or a program without a display, is told so.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/testkit/RealDisplay.h"
#include "platform/workspace/RunningApplication.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;

class WindowActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(x.start(&why)) << why;
    c = xcb_connect(x.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const char* previous = std::getenv("DISPLAY");
    if (previous) savedDisplay = previous;
  }
  void TearDown() override {
    if (savedDisplay)
      ::setenv("DISPLAY", savedDisplay->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
    if (c) xcb_disconnect(c);
  }

  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr), &std::free);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  }
  std::vector<uint32_t> rootProperty(const char* name, xcb_atom_t type) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, atom(name), type, 0, 1024), nullptr),
        &std::free);
    if (!r || r->format != 32) return {};
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
  }
  bool managed(xcb_window_t w) {
    auto list = rootProperty("_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
    return std::find(list.begin(), list.end(), w) != list.end();
  }
  std::optional<uint32_t> active() {
    auto v = rootProperty("_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
  // A top-level window of this display's client that says it belongs to `pid`, mapped.
  xcb_window_t window(pid_t pid, const std::string& name) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 40, 40, 240, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const uint32_t owner = uint32_t(pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &owner);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(name.size()),
                        name.data());
    xcb_map_window(c, w);
    xcb_flush(c);
    return w;
  }
  // The window, once the manager has taken it in. Now and then a manager just started never
  // takes in the first window mapped: that one is dropped and another made.
  std::optional<xcb_window_t> shown(pid_t pid, const std::string& name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const xcb_window_t w = window(pid, name);
      if (testkit::waitUntil([&] { return managed(w); }, attempt < 2 ? 20s : 60s)) return w;
      xcb_destroy_window(c, w);
      xcb_flush(c);
    }
    return std::nullopt;
  }
  pid_t sleeper() { return x.spawn({"sleep", "600"}, "/dev/null"); }

  testkit::RealDisplay x;
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  std::optional<std::string> savedDisplay;
};

TEST_F(WindowActivationTest, TheWindowsOfTheProcessComeForwardAndAProcessWithoutOneSaysSo) {
  const pid_t owner = sleeper(), other = sleeper(), windowless = sleeper();
  ASSERT_GT(owner, 0);
  ASSERT_GT(other, 0);
  ASSERT_GT(windowless, 0);
  const auto shownMine = shown(owner, "Birinci");
  ASSERT_TRUE(shownMine) << "the window never showed";
  const xcb_window_t mine = *shownMine;
  // Another program's window comes later and takes the focus, given it as a person would.
  const auto shownTheirs = shown(other, "Ikinci");
  ASSERT_TRUE(shownTheirs) << "the other window never showed";
  const xcb_window_t theirs = *shownTheirs;
  x.xdotool({"windowactivate", "--sync", std::to_string(theirs)});
  ASSERT_TRUE(testkit::waitUntil([&] { return active() == theirs; }, 60s)) << "never focused";

  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto app = RunningApplication::withProcessIdentifier(owner);
  ASSERT_TRUE(app);
  // A manager just started now and then lets a request go by, as it lets a first window go: the
  // request is made again, as a person would press again; no other program asks here.
  bool cameForward = false;
  for (int attempt = 0; attempt < 5 && !cameForward; ++attempt) {
    ASSERT_TRUE(app->activateWithAllWindows());
    cameForward = testkit::waitUntil([&] { return active() == mine; }, 10s);
  }
  EXPECT_TRUE(cameForward);

  auto lonely = RunningApplication::withProcessIdentifier(windowless);
  ASSERT_TRUE(lonely);
  EXPECT_FALSE(lonely->activateWithAllWindows());
  EXPECT_EQ(active(), mine);

  ::unsetenv("DISPLAY");
  EXPECT_FALSE(app->activateWithAllWindows());
}

}  // namespace
}  // namespace workspace
