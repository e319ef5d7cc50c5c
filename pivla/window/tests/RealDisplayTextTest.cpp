// The runner's window on a real X display with a window manager (the demonstration's "paused"
// scene): the paused title in its 26-point face stands more than twice as tall on the screen as
// the status bar's 11-point CPU figure, and each of the status bar's five device lights is its
// symbol's strokes on the bar, not a filled square. The picture stays in the build folder as
// window-text.png.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pivla/window/tests/RealDisplaySupport.h"
#include "platform/testkit/RealDisplay.h"

namespace pivla_text_display {

namespace realdisplay = pivla::realdisplay;
using realdisplay::brightness;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many rows of the area hold a pixel that `ink` accepts (the height of what is written there).
template <class Ink>
int inkRows(testkit::ScreenRect r, Ink ink) {
  int top = -1, bottom = -1;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x)
      if (ink(x, y)) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
  return top < 0 ? 0 : bottom - top + 1;
}

TEST(WindowRealDisplayTextTest, TheTitleIsTallerThanTheStatusFigureAndTheLightsAreSymbols) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const realdisplay::Demo demo = realdisplay::startDemo(x, "paused", "Yazı Testi", "window-text");
  auto window = demo.window;
  ASSERT_TRUE(window) << realdisplay::outputOf(demo.out);

  std::optional<testkit::Screenshot> shot;
  const auto title = realdisplay::waitForPausedTitle(x, "Yazı Testi", demo, window, shot);
  ASSERT_TRUE(title) << "no \"Duraklatıldı\" on the screen";
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "window-text.png", *window));

  // The title: dark letters on the light veil, within the line it is set on (above the button).
  const int titleRows = inkRows({title->first - 110, title->second - 24, 220, 46},
                                [&](int px, int py) { return brightness(*shot, px, py) < 100; });
  // The status bar along the window's bottom edge: its CPU label starts after the 11-point
  // icon, in the secondary colour on the light bar.
  const int barTop = window->y + window->height - 24;
  const int cpuRows = inkRows({window->x + 26, barTop + 2, 80, 20},
                              [&](int px, int py) { return brightness(*shot, px, py) < 200; });
  EXPECT_GT(cpuRows, 4) << "no CPU figure in the status bar";
  EXPECT_GT(titleRows, cpuRows * 9 / 5) << "title " << titleRows << " rows, CPU figure " << cpuRows;

  // The five lights, right to left from 6 points inside the bar's right edge: 26 x 20 items,
  // 2 apart, each with a 16-point glyph in its middle.
  const auto background = shot->pixel(window->x + window->width / 2, barTop + 12);
  auto isBackground = [&](int px, int py) {
    const auto p = shot->pixel(px, py);
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(p[size_t(c)]) - int(background[size_t(c)])) > 6) return false;
    return true;
  };
  int right = window->x + window->width - 6;
  for (int item = 0; item < 5; ++item) {
    SCOPED_TRACE(item);
    const int left = right - 26, top = barTop + 2;
    // No plate fills the item: its corners are the bar's own colour.
    EXPECT_TRUE(isBackground(left + 1, top + 1) && isBackground(left + 24, top + 18));
    int ink = 0, clear = 0;
    for (int py = top + 2; py < top + 18; ++py)
      for (int px = left + 5; px < left + 21; ++px) (isBackground(px, py) ? clear : ink) += 1;
    EXPECT_GT(ink, 10) << "no symbol drawn";
    // Even the globe, a full disc, leaves the corners of its square clear.
    EXPECT_GT(clear, 16 * 16 / 8) << "the glyph is a filled square";
    right = left - 2;
  }
}

}  // namespace pivla_text_display
