#pragma once
// Tests on a real X display share this: an Xvfb of their own (on a display it picks itself) with
// the openbox window manager, programs started on it, xdotool driving it as a person would, and
// screenshots read straight from the X server's screen, with tesseract reading their text.
// Everything it starts is stopped by its own pid at the end.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testkit/XvfbServer.h"

namespace testkit {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A picture of the whole screen, {red, green, blue} a pixel.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
  // The pixel at a point; black off the picture.
  std::array<uint8_t, 3> pixel(int x, int y) const;
  // The part of the picture inside `r` (clipped to it).
  Screenshot crop(ScreenRect r) const;
  // The part of `r` on the screen.
  ScreenRect clip(ScreenRect r) const;
  // How many different colours the area holds (1 for a blank area, 0 for one off the screen).
  size_t colourCount(ScreenRect r) const;
  // Writes the area as PNG; `scale` enlarges it (tesseract reads small screen text better so).
  bool writePNG(const std::string& path, std::optional<ScreenRect> area = std::nullopt, int scale = 1) const;
};

class RealDisplay {
 public:
  RealDisplay() = default;
  // A screen of that many pixels (a laptop's, to see that windows fit one).
  RealDisplay(int screenWidth, int screenHeight) : screenWidth_(screenWidth), screenHeight_(screenHeight) {}
  RealDisplay(const RealDisplay&) = delete;
  RealDisplay& operator=(const RealDisplay&) = delete;
  ~RealDisplay();

  // Starts the server and the window manager and waits until the manager runs. False, with the
  // reason, when either does not come up.
  bool start(std::string* why);
  const std::string& display() const { return display_; }

  // The environment for a program on this display: the test's own, with DISPLAY set, no
  // offscreen Qt platform, and `extra` on top (an empty value removes the variable).
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;
  // Starts a program on the display with its standard output and error going to `outputFile`;
  // stopped at the end unless it ended before. -1 when it cannot start.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& outputFile,
              const std::map<std::string, std::string>& extra = {});
  // Stops a program `spawn` started (SIGTERM, then SIGKILL) and forgets it.
  void stopProgram(pid_t pid);
  // Runs a tool on the display to its end and gives its standard output.
  std::string run(const std::vector<std::string>& argv) const;
  std::string xdotool(const std::vector<std::string>& args) const;

  // The first visible window whose name matches `pattern` (xdotool's search), waiting up to
  // `limit` for it; its own area on the screen (without the manager's frame).
  std::optional<ScreenRect> waitForWindow(const std::string& pattern,
                                          std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // The windows on the screen now (the children of the root: the manager's frames around
  // managed windows, and menus, lists and tips, which bypass the manager), by id.
  std::map<uint32_t, ScreenRect> windows() const;
  // A window that was not among `before` and is on the screen, waiting up to `limit`.
  std::optional<ScreenRect> waitForNewWindow(const std::map<uint32_t, ScreenRect>& before,
                                             std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // The screen as the X server holds it.
  std::optional<Screenshot> screenshot() const;
  // The text tesseract reads (in Turkish) in the area; the enlarged area stays at `pngPath`.
  std::string readText(const Screenshot& shot, ScreenRect area, const std::string& pngPath) const;
  // Where on the screen tesseract reads `word` (case-insensitive, the first one) in the area.
  std::optional<std::pair<int, int>> findText(const Screenshot& shot, ScreenRect area, const std::string& word,
                                              const std::string& pngPath) const;

 private:
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out) const;
  std::string runWith(const std::vector<std::string>& argv, const std::vector<std::string>& env) const;
  // tesseract on one thread: its worker threads spin while they wait, which on a loaded machine
  // turns one reading into minutes.
  std::string tesseract(const std::vector<std::string>& args) const;
  void stop(pid_t pid);
  bool windowManagerRunning() const;

  int screenWidth_ = 1280, screenHeight_ = 1024;
  std::string display_;
  XvfbServer server_;
  pid_t manager_ = -1;
  std::vector<pid_t> children_;
};

// The screen of an X display as its server holds it (GetImage on the root window). Tests that
// run their own server use this; a RealDisplay's `screenshot()` is the same.
std::optional<Screenshot> screenshotOfDisplay(const std::string& display);
// A window's own area (without the manager's frame) as the screen shows it: what a person sees
// of it, so the window must be on the screen and uncovered. None when it is not there.
std::optional<Screenshot> windowScreenshot(const std::string& display, uint32_t window);

// Polls `done` every 50 ms until it holds or `limit` passed; machine speed only decides how soon.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace testkit
