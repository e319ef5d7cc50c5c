// The runner's window resized through the window manager on a real X display, as a person
// dragging its frame does: once the size stands still the guest is asked for the view's new
// size. The program's own sizes coming back late, and full screen in and out, are no such
// resize.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "pivla/window/tests/RealDisplaySupport.h"
#include "platform/testkit/RealDisplay.h"

namespace pivla_resize_display {

namespace realdisplay = pivla::realdisplay;
using namespace std::chrono_literals;

// How often `text` occurs in `all`.
size_t count(const std::string& all, const std::string& text) {
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

TEST(WindowRealDisplayResizeTest, ADragOfTheFrameAsksTheGuestForTheNewSize) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const realdisplay::Demo demo = realdisplay::startDemo(x, "boyut", "Boyut Testi", "window-resize");
  ASSERT_TRUE(demo.window) << realdisplay::outputOf(demo.out);
  const std::string id = x.xdotool({"search", "--onlyvisible", "--name", "Boyut Testi"});
  ASSERT_FALSE(id.empty());
  const std::string window = id.substr(0, id.find('\n'));
  // The window system reports the sizes the program gave the window late, the first one after a
  // later one: echoes, not a person's resize, so nothing is asked. A drag's end waits for the
  // size to stand still; give a stray one the time to show.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(realdisplay::outputOf(demo.out), "[autores] "), 0u) << realdisplay::outputOf(demo.out);
  const size_t before = count(realdisplay::outputOf(demo.out), "[autores] ");

  x.xdotool({"windowsize", window, "1100", "760"});
  ASSERT_TRUE(testkit::waitUntil([&] { return count(realdisplay::outputOf(demo.out), "[autores] ") > before; }, 60s))
      << realdisplay::outputOf(demo.out);
  const std::string out = realdisplay::outputOf(demo.out);
  // The guest view is as wide as the window the manager made; the request is that width, down
  // to the guest's mode step of 8 pixels.
  const auto resized = x.waitForWindow("Boyut Testi", 30s);
  ASSERT_TRUE(resized);
  EXPECT_NE(resized->width, demo.window->width);
  const size_t last = out.rfind("[autores] ");
  const int asked = std::stoi(out.substr(last + std::string("[autores] ").size()));
  EXPECT_LE(asked, resized->width) << out;
  EXPECT_GT(asked, resized->width - 8) << out;

  // In and out of full screen (^⌘F): the window manager sizes the window both ways, and neither
  // counts as a person's resize.
  x.xdotool({"windowactivate", "--sync", window});
  x.xdotool({"key", "--window", window, "ctrl+super+f"});
  ASSERT_TRUE(testkit::waitUntil([&] { return realdisplay::outputOf(demo.out).find(" mod=full ") != std::string::npos; },
                                 60s))
      << realdisplay::outputOf(demo.out);
  x.xdotool({"key", "--window", window, "ctrl+super+f"});
  ASSERT_TRUE(testkit::waitUntil(
      [&] { return realdisplay::outputOf(demo.out).find("[tam ekran] çıkış: mod=fit") != std::string::npos; }, 60s))
      << realdisplay::outputOf(demo.out);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(realdisplay::outputOf(demo.out).find("boyut bitişi yok sayıldı"), std::string::npos)
      << realdisplay::outputOf(demo.out);
}

}  // namespace pivla_resize_display
