#pragma once
// What the window's real-display tests share: the runner's output for a failure message, a
// pixel's brightness, and the window demonstration started in a fresh folder of the build tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/testkit/RealDisplay.h"

namespace pivla::realdisplay {

inline std::string outputOf(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline double brightness(const testkit::Screenshot& shot, int x, int y) {
  const auto p = shot.pixel(x, y);
  return (p[0] + p[1] + p[2]) / 3.0;
}

// The runner's window demonstration of `scene` in the light appearance, named `name`, with its
// home and output in `folder` under the build tree (emptied first).
struct Demo {
  std::filesystem::path dir;
  std::string out;
  std::optional<testkit::ScreenRect> window;
};

inline Demo startDemo(testkit::RealDisplay& x, const std::string& scene, const std::string& name,
                      const std::string& folder) {
  using namespace std::chrono_literals;
  Demo d;
  d.dir = std::filesystem::path(KELTO_BINARY_DIR) / folder;
  std::filesystem::remove_all(d.dir);
  std::filesystem::create_directories(d.dir);
  d.out = d.dir / "runner.out";
  const pid_t pid = x.spawn({PIVLA_EXE}, d.out,
                            {{"QT_QPA_PLATFORM", "xcb"}, {"HV_UI_DEMO", scene}, {"HV_UI_APPEARANCE", "light"},
                             {"HV_NAME", name}, {"HOME", d.dir}});
  EXPECT_GT(pid, 0);
  if (pid > 0) d.window = x.waitForWindow(name, 300s);
  return d;
}

// Where tesseract reads the paused view's title ("Duraklatıldı") in the middle of the guest view
// of the window named `name`, waiting while the window may still be moving into place; `window`
// and `shot` are what it was read in.
inline std::optional<std::pair<int, int>> waitForPausedTitle(testkit::RealDisplay& x, const std::string& name,
                                                             const Demo& demo,
                                                             std::optional<testkit::ScreenRect>& window,
                                                             std::optional<testkit::Screenshot>& shot) {
  using namespace std::chrono_literals;
  std::optional<std::pair<int, int>> title;
  testkit::waitUntil(
      [&] {
        window = x.waitForWindow(name, 30s);
        shot = x.screenshot();
        if (!window || !shot) return false;
        // Not the menu bar: the overlay's column lies in the middle of the guest view.
        const testkit::ScreenRect middle{window->x + window->width / 4, window->y + window->height / 5,
                                         window->width / 2, window->height / 3};
        title = x.findText(*shot, middle, "Durak", demo.dir / "title.png");
        return title.has_value();
      },
      120s);
  return title;
}

}  // namespace pivla::realdisplay
