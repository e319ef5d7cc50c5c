/*
 * Runs real programs on a private X server and looks at what they draw. Starting goes in a fixed
 * order: the server picks a display, its name goes into the environment of the window manager, and
 * programs follow with the same environment. Lookups each open a short-lived xcb connection of
 * their own, so no connection is shared between calls. Pictures travel from the server as raw
 * pixels into a Screenshot, which is cropped, counted or written enlarged as PNG for tesseract;
 * word positions come back divided by the same scale. Child pids are kept so that the destructor
 * can end and reap them.
 */
#include "platform/testkit/RealDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <thread>

#include "platform/graphics/CGImage.h"
#include "platform/graphics/ImageIO.h"

extern char** environ;

namespace testkit {

// The condition is asked once more after the deadline, so a zero limit still gets one look. The
// limit is not checked while `done` itself runs, so a slow condition can make the call last longer
// than `limit`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Both corners are clamped on their own and the size is taken from the results. On a screen 1280
// wide, x -10 with width 50 gives x0 = 0, x1 = 40 and so width 40; a rectangle wholly to the right
// gives 1280 twice and width 0.
ScreenRect Screenshot::clip(ScreenRect r) const {
  const int x0 = std::clamp(r.x, 0, width), y0 = std::clamp(r.y, 0, height);
  const int x1 = std::clamp(r.x + r.width, 0, width), y1 = std::clamp(r.y + r.height, 0, height);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

size_t Screenshot::colourCount(ScreenRect r) const {
  r = clip(r);
  std::set<uint32_t> colours;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) {
      const uint8_t* p = at(x, y);
      // The three channels are packed into one number, red highest, so that equal colours fall
      // together in the set.
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  return colours.size();
}

std::array<uint8_t, 3> Screenshot::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
  const uint8_t* p = at(x, y);
  return {p[0], p[1], p[2]};
}

// The result can be smaller than asked for, because the area is clipped first; windowScreenshot
// compares the sizes to notice this.
Screenshot Screenshot::crop(ScreenRect r) const {
  r = clip(r);
  Screenshot out;
  out.width = r.width;
  out.height = r.height;
  out.rgb.resize(size_t(r.width) * size_t(r.height) * 3);
  for (int y = 0; y < r.height; ++y)
    std::memcpy(&out.rgb[size_t(y) * size_t(r.width) * 3], at(r.x, r.y + y), size_t(r.width) * 3);
  return out;
}

bool Screenshot::writePNG(const std::string& path, std::optional<ScreenRect> area, int scale) const {
  const ScreenRect r = clip(area.value_or(ScreenRect{0, 0, width, height}));
  scale = std::max(1, scale);
  if (r.width == 0 || r.height == 0) return false;
  const int w = r.width * scale, h = r.height * scale;
  std::vector<uint8_t> bgrx(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Integer division repeats each source pixel `scale` times both ways, without smoothing: at
      // scale 3, output columns 0 to 2 read source column 0 and columns 3 to 5 read column 1.
      const uint8_t* p = at(r.x + x / scale, r.y + y / scale);
      uint8_t* q = &bgrx[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // The screenshot holds red first and the image layout wants blue first, so the outer
      // channels change places; the fourth byte only fills the pixel up to four bytes.
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = 0xff;
    }
  auto image = graphics::CGImage::create(w, h, w * 4, graphics::PixelLayout::bgrx, bgrx);
  auto out = graphics::CGImageDestination::createWithURL(path, graphics::kUTTypePNG);
  if (!image || !out) return false;
  out->addImage(image);
  return out->finalize();
}

// Programs are ended newest first, while the manager and the server still run. A manager that
// never started is still -1 here, which stop() ignores.
RealDisplay::~RealDisplay() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it);
  stop(manager_);
  // The server ends after, with its own member.
}

void RealDisplay::stop(pid_t pid) {
  // kill() takes 0 and negative numbers as process groups, and -1 as every process it may signal,
  // so a pid from a failed start must not get past this line.
  if (pid <= 0) return;
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // ended already
  ::kill(pid, SIGTERM);
  // A program that does not end on SIGTERM within a while is killed.
  if (!waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(10))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Only pids that spawn() recorded are accepted; others are ignored. The pid is forgotten here so
// that the destructor does not signal it again, when the system may have given the number to
// another process.
void RealDisplay::stopProgram(pid_t pid) {
  auto it = std::find(children_.begin(), children_.end(), pid);
  if (it == children_.end()) return;
  children_.erase(it);
  stop(pid);
}

std::vector<std::string> RealDisplay::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // Only the first equals sign separates name and value: `A=b=c` becomes the name `A` with the
    // value `b=c`.
    const size_t eq = s.find('=');
    if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
  }
  vars.erase("QT_QPA_PLATFORM");
  // display_ is filled in by start(), so an environment built before that names no display.
  vars["DISPLAY"] = display_;
  vars["XAUTHORITY"] = "/dev/null";
  // `extra` is applied last and so wins over everything above, DISPLAY included.
  for (auto& [k, v] : extra) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointer arrays refer straight into the strings of `argv` and `env`, which only have to live
// until posix_spawnp returns. The program is looked up in PATH when its name has no slash. The
// caller owns the returned pid and has to reap it, and keeps ownership of `out`.
pid_t RealDisplay::start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out) const {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With its input at /dev/null, a program that reads gets end of file at once instead of waiting
  // on the test's own input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // One descriptor serves both output and error. The callers open theirs close-on-exec, which dup2
  // does not pass on: the copies 1 and 2 stay open in the program while the original closes.
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp returns its error number and may leave `pid` unspecified on failure, so -1 is set
  // again for the callers that test the sign.
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool RealDisplay::start(std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  // The server names the display it found free: tests running side by side never share one.
  if (!server_.start("deps/ui.txt", std::to_string(screenWidth_) + "x" + std::to_string(screenHeight_) + "x24"))
    return fail("Xvfb does not start or named no display (the set-up installs it from deps/ui.txt)");
  // This has to come before the manager is started, since environment() puts display_ into
  // DISPLAY.
  display_ = server_.display;
  manager_ = start({"openbox"}, environment(), -1);
  if (manager_ < 0) return fail("openbox does not start (the set-up installs it from deps/ui.txt)");
  // Several managers starting side by side (tests in parallel) may see one of them give up at
  // once; one that ended is started again.
  if (!waitUntil(
          [&] {
            // waitpid gives the manager's own pid once it has ended, and reaps it in the same
            // step; only then is a new one started. While it still runs the call returns 0 and
            // nothing changes.
            if (::waitpid(manager_, nullptr, WNOHANG) == manager_) manager_ = start({"openbox"}, environment(), -1);
            return manager_ > 0 && windowManagerRunning();
          },
          std::chrono::seconds(120)))
    return fail("openbox did not take the screen");
  return true;
}

bool RealDisplay::windowManagerRunning() const {
  // A manager compliant with the window-manager hints names its check window on the root.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  bool running = false;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    // The 1 asks for the atom only if it exists already. On a fresh server where nobody has used
    // the name the answer is no atom, and the property need not be asked for.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr);
    if (atom && atom->atom != XCB_ATOM_NONE) {
      auto* prop = xcb_get_property_reply(
          c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      // One window id is 32 bits, so a property that is set gives 4 bytes; one that is absent or
      // of another type gives 0.
      running = prop && xcb_get_property_value_length(prop) == 4;
      free(prop);
    }
    free(atom);
  }
  // xcb_connect returns an object even when it fails, and that one has to be released as well, so
  // this stands outside the check for errors.
  xcb_disconnect(c);
  return running;
}

pid_t RealDisplay::spawn(const std::vector<std::string>& argv, const std::string& outputFile,
                         const std::map<std::string, std::string>& extra) {
  // An existing file is emptied first. If the file cannot be opened, `out` is -1 and the program
  // still starts, with its output going to /dev/null.
  const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = start(argv, environment(extra), out);
  // The program has its own copies by now, so closing this one does not cut off its output.
  if (out >= 0) ::close(out);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

std::string RealDisplay::run(const std::vector<std::string>& argv) const { return runWith(argv, environment()); }

std::string RealDisplay::tesseract(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"tesseract"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runWith(argv, environment({{"OMP_THREAD_LIMIT", "1"}}));
}

// Reads until the pipe ends and only then waits for the program: waiting first could hang for
// good, with the program blocked on a full pipe. There is no time limit. Error output goes into
// the same pipe and so into the returned text. A program that cannot start gives an empty string.
std::string RealDisplay::runWith(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
  int fds[2];
  // Close-on-exec keeps the write end out of other programs started meanwhile; one that held it
  // open would keep the read below from ever seeing the end. For the same reason the test closes
  // its own write end before reading.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = start(argv, env, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (pid > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

std::string RealDisplay::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::optional<ScreenRect> RealDisplay::waitForWindow(const std::string& pattern, std::chrono::seconds limit) const {
  // `found` is the latest look and `previous` the one before. The first look has nothing to
  // compare with, so success takes at least two looks, and a look that finds no window starts the
  // comparison over.
  std::optional<ScreenRect> found, previous;
  auto same = [](const std::optional<ScreenRect>& a, const std::optional<ScreenRect>& b) {
    return a && b && a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
  };
  waitUntil(
      [&] {
        // A window the manager or the program is still placing moves: its area counts once two
        // looks a while apart agree.
        previous = found;
        found.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::string ids = xdotool({"search", "--onlyvisible", "--name", pattern});
        if (ids.empty()) return false;
        // The ids come one a line; strtoul stops at the first line break and so takes the first
        // window.
        const auto id = xcb_window_t(std::strtoul(ids.c_str(), nullptr, 10));
        // Where the server has the window's own area (xdotool's own answer counts the manager's
        // title bar in twice).
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        if (!xcb_connection_has_error(c)) {
          xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
          auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
          // The geometry gives a position relative to the parent, which may be the manager's
          // frame; translating the window's own corner 0,0 to the root gives the place on the
          // screen.
          auto* place = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, screen->root, 0, 0), nullptr);
          if (geometry && place && geometry->width > 0 && geometry->height > 0)
            found = ScreenRect{place->dst_x, place->dst_y, geometry->width, geometry->height};
          free(geometry);
          free(place);
        }
        xcb_disconnect(c);
        return same(found, previous);
      },
      limit);
  // After a timeout the last look may have found a window that was still moving; it is reported
  // only if the last two looks agree.
  return same(found, previous) ? found : std::nullopt;
}

std::map<uint32_t, ScreenRect> RealDisplay::windows() const {
  std::map<uint32_t, ScreenRect> out;
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        // A window can vanish between the tree reply and these two requests; its replies are then
        // null and it is left out. The position is that of the border's outer corner but the size
        // excludes the border, so the border is added twice: 100 wide with a border of 1 counts as
        // 102.
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
        // Windows of a few pixels are helpers (the manager's check window, selection owners).
        if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && geometry->width > 8 && geometry->height > 8)
          out[children[i]] = ScreenRect{geometry->x, geometry->y, int(geometry->width) + 2 * geometry->border_width,
                                        int(geometry->height) + 2 * geometry->border_width};
        free(attributes);
        free(geometry);
      }
      free(tree);
    }
  }
  xcb_disconnect(c);
  return out;
}

std::optional<ScreenRect> RealDisplay::waitForNewWindow(const std::map<uint32_t, ScreenRect>& before,
                                                        std::chrono::seconds limit) const {
  std::optional<ScreenRect> found;
  waitUntil(
      [&] {
        // The loop does not stop at the first hit, so of several new windows the one with the
        // highest id is returned. Unlike waitForWindow this takes the first area it sees and does
        // not wait for the window to rest.
        for (auto& [id, rect] : windows())
          if (!before.count(id)) found = rect;
        return found.has_value();
      },
      limit);
  return found;
}

std::optional<Screenshot> RealDisplay::screenshot() const { return screenshotOfDisplay(display_); }

std::optional<Screenshot> windowScreenshot(const std::string& display, uint32_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
  auto* origin = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
  std::optional<ScreenRect> area;
  if (geometry && origin) area = ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  free(geometry);
  free(origin);
  xcb_disconnect(c);
  if (!area) return std::nullopt;
  auto screen = screenshotOfDisplay(display);
  if (!screen) return std::nullopt;
  auto shot = screen->crop(*area);
  // On a screen 1280 wide, a window at x 1200 with width 200 is cropped to 80, which differs from
  // 200, so there is no picture.
  if (shot.width != area->width || shot.height != area->height) return std::nullopt;  // partly off the screen
  return shot;
}

std::optional<Screenshot> screenshotOfDisplay(const std::string& display) {
  // The server's own screen contents: GetImage on the root window, a band at a time. (xwd's
  // picture of the root leaves the later windows of a Qt program black here, while the screen
  // shows them.)
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Screenshot shot;
  shot.width = screen->width_in_pixels;
  shot.height = screen->height_in_pixels;
  shot.rgb.resize(size_t(shot.width) * size_t(shot.height) * 3);
  // The copying below understands just this one pixel format. On any other screen the loop does
  // not run and the result is none.
  bool ok = screen->root_depth == 24 && xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  // Bands keep each reply small: 1280 pixels by 64 rows by 4 bytes is 327680 bytes. The last band
  // takes what is left, for a height of 1000 the 40 rows from 960 on. One failed band gives up the
  // whole picture.
  for (int y = 0; ok && y < shot.height; y += 64) {
    const int rows = std::min(64, shot.height - y);
    auto* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, int16_t(y), uint16_t(shot.width),
                         uint16_t(rows), ~0u),
        nullptr);
    // Depth 24 comes four bytes a pixel, blue first.
    ok = reply && xcb_get_image_data_length(reply) >= shot.width * rows * 4;
    if (ok) {
      const uint8_t* d = xcb_get_image_data(reply);
      for (int i = 0; i < shot.width * rows; ++i) {
        // `i` runs on across the rows of a band, so the target is the band's first pixel plus `i`;
        // four bytes a pixel leave no padding between rows.
        uint8_t* p = &shot.rgb[(size_t(y) * size_t(shot.width) + size_t(i)) * 3];
        p[0] = d[i * 4 + 2];
        p[1] = d[i * 4 + 1];
        p[2] = d[i * 4];
      }
    }
    free(reply);
  }
  xcb_disconnect(c);
  if (!ok) return std::nullopt;
  return shot;
}

// An empty string can mean that the area is off the picture, that the PNG could not be written or
// that nothing was read. Mode 6 takes the area as one even block of text.
std::string RealDisplay::readText(const Screenshot& shot, ScreenRect area, const std::string& pngPath) const {
  if (!shot.writePNG(pngPath, area, 3)) return {};
  return tesseract({pngPath, "stdout", "-l", "tur", "--psm", "6"});
}

}  // namespace testkit

namespace testkit {

std::optional<std::pair<int, int>> RealDisplay::findText(const Screenshot& shot, ScreenRect area,
                                                         const std::string& word, const std::string& pngPath) const {
  const int scale = 3;
  auto lower = [](std::string s) {
    // Works byte by byte; the cast keeps bytes above 127 within the range tolower accepts.
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // The word's centre in one reading of `part`, in screen pixels.
  auto search = [&](ScreenRect part, const char* mode) -> std::optional<std::pair<int, int>> {
    if (!shot.writePNG(pngPath, part, scale)) return std::nullopt;
    // One row a word: level page block par line word left top width height conf text.
    const std::string tsv = tesseract({pngPath, "stdout", "-l", "tur", "--psm", mode, "tsv"});
    size_t start = 0;
    while (start < tsv.size()) {
      size_t end = tsv.find('\n', start);
      if (end == std::string::npos) end = tsv.size();
      std::vector<std::string> fields;
      size_t f = start;
      // When no tab is left, find gives npos, which is not below `end`, so the loop ends there;
      // the last field has no tab after it and is added separately.
      for (size_t tab; (tab = tsv.find('\t', f)) < end; f = tab + 1) fields.push_back(tsv.substr(f, tab - f));
      fields.push_back(tsv.substr(f, end - f));
      start = end + 1;
      // Level 5 marks the rows that hold a word. This also drops the heading row, whose first
      // field is not a number.
      if (fields.size() < 12 || fields[0] != "5") continue;
      // A part of a word is enough: looking for `save` also finds `Saved`.
      if (lower(fields[11]).find(lower(word)) == std::string::npos) continue;
      const int left = std::atoi(fields[6].c_str()), top = std::atoi(fields[7].c_str());
      const int width = std::atoi(fields[8].c_str()), height = std::atoi(fields[9].c_str());
      // tesseract measures in the enlarged picture, so the centre is divided by the scale before
      // the area's corner is added: with part.x 100, left 30 and width 60 it is 100 + (30 + 30) /
      // 3 = 120.
      return std::pair{part.x + (left + width / 2) / scale, part.y + (top + height / 2) / scale};
    }
    return std::nullopt;
  };
  const ScreenRect r = shot.clip(area);
  // The whole area as one block, then as sparse text. A word inside a framed button can stay
  // unread in both while the texts around it shape the page; it is then looked for in bands of
  // two fifths of the area's height, a fifth apart.
  std::vector<ScreenRect> parts = {r};
  // For a height of 200 the bands are 80 high and start at 0, 40, 80 and 120, so the last one ends
  // at the lower edge. They overlap by half, so that a word cut by one band can lie whole in the
  // next. Areas lower than 20 pixels get no bands.
  const int band = std::max(1, r.height * 2 / 5);
  if (r.height >= 20)
    for (int k = 0; k < 4; ++k) parts.push_back({r.x, r.y + r.height * k / 5, r.width, band});
  // At most ten readings, five parts in two modes, and the first hit ends the search. Each one
  // writes to the same `pngPath`, so the file left behind is from the last reading tried.
  for (const auto& part : parts)
    for (const char* mode : {"6", "11"})
      if (auto found = search(part, mode)) return found;
  return std::nullopt;
}

}  // namespace testkit
