#pragma once
// The logic of the OpenGL diagnostic tool that does not need WGL, GDI or a window: its command
// line, cube model and layout, resize cycle, the driver report built from what the OpenGL stack
// answered, and the run statistics with their output lines. The Windows program around it
// (window, pixel format, contexts, frame loop, watchdog) is not built here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace whirlcube {

extern const char kUsage[];

struct Options {
  bool info = false;
  double seconds = 0;
  int cubes = 1;
  int width = 800, height = 600;
  int vsync = 0;
  std::string log;
  bool fullscreen = false;
  bool resize = false;
  int resizeMs = 1000;
  bool finish = false;
  bool trace = false;
};

// The options, or nothing for a usage error (the program prints kUsage to standard error and
// exits with 64).
std::optional<Options> parseOptions(int argc, const char* const* argv);

struct Vertex {
  float x, y, z;
  uint8_t r, g, b;
};
std::array<Vertex, 24> cubeModel();

struct Position {
  double x, y, z;
};
// Where cube `index` of `cubes` sits; a single cube at (0, 0, -6).
Position cubePosition(int index, int cubes);

struct ResizeStep {
  bool fullscreen;
  int width, height;
};
ResizeStep resizeStep(int resizesDone);

// What the OpenGL stack answered, recorded; nothing for a null string.
struct GLAnswers {
  std::optional<std::string> opengl32Path;
  bool galliumLoaded = false, keltoGLLoaded = false;
  std::optional<std::string> vendor, renderer, version, glsl;
  int maxTextureSize = 0;
  std::optional<std::string> extensions;
  std::optional<std::string> wglExtensions;  // nothing without wglGetExtensionsStringARB
  bool hasCreateContextAttribs = false;
  std::optional<std::pair<int, int>> coreVersion;  // the first core context that could be made
  std::string coreGLVersion;
  int coreExtensionCount = 0, maxSamples = 0, max3DTextureSize = 0;
  bool hasGetStringi = false;
  std::vector<std::string> coreExtensions;
};
// The core-profile versions tried, best first.
extern const std::array<std::pair<int, int>, 9> kCoreVersions;
extern const std::array<const char*, 24> kCheckedExtensions;
std::vector<std::string> driverReport(const GLAnswers& gl);
std::string infoResult();

// printf into the tool's 2,048-byte line buffer.
std::string say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The statistics of a rendering run and the lines they print.
class RunStats {
 public:
  explicit RunStats(double privateMbAtStart) : privStart_(privateMbAtStart) {}
  // The OpenGL errors read after frame `frames()` (at time t): a line for the first eight
  // frames with errors.
  std::optional<std::string> errors(const std::vector<unsigned>& codes, double t, int resizes, double privateMb);
  // A frame was swapped; `u` is the time since start now: the stall line, if any.
  std::optional<std::string> frameDone(double u);
  // The rate report when a second has passed since the last one (t: seconds since start).
  std::optional<std::string> rate(double t);
  std::string summary(const std::string& renderer, double seconds, const Options& o, unsigned finalError,
                      int resizes, double privateMbAtEnd) const;
  // Read back by tests.
  long frames() const { return frames_; }
  int stalls() const { return stalls_; }
  long errorFrames() const { return errorFrames_; }
  double lastFps() const { return lastFps_; }

 private:
  long frames_ = 0, sinceReport_ = 0;
  double lastReport_ = 0, previousU_ = 0, lastFps_ = 0;
  double minFps_ = 1e9, maxFps_ = 0, longest_ = 0;
  int stalls_ = 0;
  unsigned firstError_ = 0;
  long errorFrames_ = 0;
  double privStart_;
};

}  // namespace whirlcube
