#include "platform/workspace/RunningApplication.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/workspace/Bundle.h"
#include "platform/workspace/XcbProperties.h"

namespace workspace {

namespace {

std::optional<RunningApplication> readProcess(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  RunningApplication app;
  app.processIdentifier = pid;
  app.executablePath.assign(buf, size_t(n));
  Bundle bundle = Bundle::forExecutable(app.executablePath);
  if (bundle.isApplication()) {
    app.bundlePath = bundle.bundlePath();
    app.bundleIdentifier = bundle.bundleIdentifier();
    app.localizedName = bundle.displayName();
  } else {
    app.localizedName = std::filesystem::path(app.executablePath).filename().string();
  }
  return app;
}

}  // namespace

std::vector<RunningApplication> RunningApplication::all() {
  std::vector<RunningApplication> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (auto app = readProcess(pid)) out.push_back(std::move(*app));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.processIdentifier < b.processIdentifier;
  });
  return out;
}

std::optional<RunningApplication> RunningApplication::withProcessIdentifier(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readProcess(pid);
}

namespace {

// Only names the window manager already made: a missing one means no manager to ask.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) { return xcb::internAtom(c, name, true); }

std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  return xcb::cardinals(c, window, property, type, 1 << 16);
}

}  // namespace

bool RunningApplication::activateWithAllWindows() const {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || processIdentifier <= 0) return false;
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display, &screenNumber);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(c, xcb_disconnect);
  if (!c || xcb_connection_has_error(c)) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return false;
  const xcb_window_t root = screens.data->root;
  const xcb_atom_t clientList = internAtom(c, "_NET_CLIENT_LIST"), wmPid = internAtom(c, "_NET_WM_PID"),
                   active = internAtom(c, "_NET_ACTIVE_WINDOW");
  if (clientList == XCB_ATOM_NONE || wmPid == XCB_ATOM_NONE || active == XCB_ATOM_NONE) return false;
  std::vector<xcb_window_t> windows;
  for (uint32_t window : cardinals(c, root, clientList, XCB_ATOM_WINDOW)) {
    auto pid = cardinals(c, window, wmPid, XCB_ATOM_CARDINAL);
    if (!pid.empty() && pid.front() == uint32_t(processIdentifier)) windows.push_back(window);
  }
  for (xcb_window_t window : windows) {
    xcb_client_message_event_t ask{};
    ask.response_type = XCB_CLIENT_MESSAGE;
    ask.format = 32;
    ask.window = window;
    ask.type = active;
    ask.data.data32[0] = 2;  // asked by a pager: managers honour it even for another program
    ask.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ask));
  }
  // A round trip before the connection closes: the server has then taken every request, where a
  // close right behind them could lose the last.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return !windows.empty();
}

}  // namespace workspace
