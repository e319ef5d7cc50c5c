#pragma once
// Shared by the tests of the Tavrin windows: offscreen Qt with a virtual loop, one known screen,
// the user defaults in memory, a scratch folder, the outside tools the fixtures are made with,
// and a VM library in the scratch folder.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/library/VMStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/proc/Process.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/Responder.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace tavrintest {

namespace fs = std::filesystem;

// Runs a program from /usr/bin with arguments; the test fails with its output when it fails.
inline bool tool(const std::string& program, const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.executable = "/usr/bin/" + program;
  spec.arguments = args;
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  auto r = proc::runAndWait(spec);
  if (!r.termination.succeeded()) {
    ADD_FAILURE() << program << " failed: " << r.output << r.error;
    return false;
  }
  return true;
}

inline std::vector<char> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Lists a folder's entries (names only), for "nothing was left behind" checks.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class TavrinUITest : public ::testing::Test {
 protected:
  TavrinUITest() {
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    ui::NSScreen s;
    s.frame = CGRect(0, 0, 1920, 1080);
    s.visibleFrame = CGRect(0, 0, 1920, 1055);
    s.backingScaleFactor = 1;
    s.displayID = 1;
    s.localizedName = "Test";
    ui::NSScreen::setScreensForTesting({s});
    ui::NSApplication::shared().setDelegate(nullptr);
    ui::NSApplication::shared().setMainMenu(nullptr);
    // Conversions and snapshot clones take real time on a shared machine.
    loop.limits.busyBoundNanos = 300'000'000'000;
    char tmpl[] = "/tmp/tavrin-test-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "store");
  }
  ~TavrinUITest() override {
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    ui::NSApplication::shared().pump();
    for (auto& m : mounts) umount2(m.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  kelto::VMStore store() const { return kelto::VMStore((dir / "store").string(), nullptr, nullptr); }

  // A small tmpfs at `path`, or the reason it cannot be mounted here.
  std::optional<std::string> mountTmpfs(const fs::path& path, const std::string& size) {
    fs::create_directories(path);
    std::string opts = "size=" + size;
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) != 0) return std::string(std::strerror(errno));
    mounts.push_back(path.string());
    return std::nullopt;
  }

  bool run(const std::function<bool()>& done, double seconds = 600) {
    auto r = loop.runUntil([&] {
      ui::NSApplication::shared().pump();
      return done();
    }, seconds);
    if (!r) ADD_FAILURE() << r.message;
    return bool(r);
  }

  runloop::TestLoop loop;
  testkit::UIDriver driver;
  fs::path dir;
  std::vector<std::string> mounts;
};

}  // namespace tavrintest
