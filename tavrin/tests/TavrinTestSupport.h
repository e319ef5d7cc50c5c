#pragma once
// Shared by the application's tests: offscreen Qt, a virtual loop, in-memory user defaults, an
// in-process notification bus, and a library of real bundles in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/creation/AppPreferences.h"
#include "core/library/tests/LibraryTestSupport.h"
#include "core/library/VMStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/Responder.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "tavrin/ControlCenter.h"

namespace tavtest {

// The whole file, empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrin-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

class TavrinTest : public ::testing::Test {
 protected:
  TavrinTest() : center_(bus_->connect(::getpid(), ::getuid())) {
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    defaults_ = std::make_shared<UserDefaults>(std::make_shared<defaults::MemoryStore>(), "com.tavrin.test");
    prefs_ = std::make_shared<kelto::AppPreferences>(defaults_);
    ui::NSScreen screen;
    screen.frame = CGRect(0, 0, 1920, 1080);
    screen.visibleFrame = CGRect(0, 0, 1920, 1055);
    screen.backingScaleFactor = 2;
    screen.displayID = 1;
    ui::NSScreen::setScreensForTesting({screen});
    ui::NSApplication::shared().setDelegate(nullptr);
    ui::NSApplication::shared().setMainMenu(nullptr);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "lib");
  }
  ~TavrinTest() override {
    control_.reset();
    loop_.runUntilIdle();
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    ui::NSApplication::shared().pump();
  }

  kelto::VMStore store() { return kelto::VMStore(libRoot_, nullptr, [this](const std::string& p) { trash(p); }); }

  // Waits in real time while the loop's clock follows it, so that timers fire and deliveries from
  // other threads (the bus, a runner process) run as they would.
  bool waitInRealTime(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      loop_.advance(0.02);
      ui::NSApplication::shared().pump();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // Snapshots and clones need a file system with reflinks: the library moves onto a loop-mounted
  // XFS volume. False (the test skips) when the machine refuses to mount one.
  bool useReflinkVolume() {
    std::string why;
    volume_ = kelto::librarytest::LoopVolume::make("xfs", why);
    if (!volume_) {
      skipReason_ = why;
      return false;
    }
    libRoot_ = *volume_ / "lib";
    std::filesystem::create_directories(libRoot_);
    return true;
  }

  void trash(const std::string& path) {
    std::filesystem::create_directories(dir_ / "trash");
    std::filesystem::rename(path, dir_ / ("trash/" + std::filesystem::path(path).filename().string()));
  }

  kelto::VMBundle addVM(const std::string& name, std::vector<std::string> isos = {}, int64_t memoryMB = 4096) {
    kelto::VMConfig config(name, 2, memoryMB, "disk.raw", "vars.fd", std::move(isos), kelto::VMNetworkMode::none, {});
    return store().create(config, 1);
  }

  tavrin::ControlCenterServices services() {
    tavrin::ControlCenterServices s;
    s.resources.bundleURL = std::nullopt;
    s.resources.environment = {};
    s.resources.executableURL = dir_ / "bin/Tavrin";
    s.resources.fileExists = [](const std::string& p) { return std::filesystem::exists(p); };
    s.resources.isExecutable = [](const std::string& p) { return ::access(p.c_str(), X_OK) == 0; };
    s.home = dir_ / "home";
    s.notifications = &center_;
    s.now = [this] { return now_; };
    s.helperInstalled = [this] {
      if (helperQueryError_) throw std::runtime_error(*helperQueryError_);
      return helperInstalled_;
    };
    s.freeSpace = [this](const std::string& path) {
      freeSpaceAsked_.push_back(path);
      return freeSpace_;
    };
    s.diskUsers = [this](const std::string& path) {
      auto it = diskUsers_.find(path);
      return it == diskUsers_.end() ? std::vector<int32_t>{} : it->second;
    };
    s.probe = [this](const kelto::VMBundle& b, const kelto::CLIPaths&) { return facts_[b.url]; };
    s.activateProcess = [this](int32_t pid) {
      activated_.push_back(pid);
      return activatable_;
    };
    s.revealInFinder = [this](const std::string& p) {
      revealed_.push_back(p);
      return std::optional<std::string>();
    };
    s.openFile = [this](const std::string& p) { opened_.push_back(p); };
    s.installHelper = [this](const std::string&, const std::string&) { return installResult_; };
    s.log = [this](const std::string& line) { log_.push_back(line); };
    s.clones = kelto::CloneSupport::make([this](const std::string&) { return clonesSupported_; });
    return s;
  }

  std::shared_ptr<tavrin::ControlCenter> makeControl(const std::string& pivla = "/nonexistent/pivla") {
    control_ = tavrin::ControlCenter::make(store(), pivla, prefs_, false, services());
    loop_.runUntilIdle();
    return control_;
  }

  void settle() {
    loop_.runUntilIdle();
    ui::NSApplication::shared().pump();
  }

  // The card titles in list order.
  std::vector<std::string> cardNames() const {
    std::vector<std::string> out;
    for (const auto& c : control_->cards()) out.push_back(c->nameLabel()->stringValue());
    return out;
  }

  runloop::TestLoop loop_;
  TempDir dir_;
  std::unique_ptr<kelto::librarytest::LoopVolume> volume_;
  std::string skipReason_;
  std::string libRoot_ = dir_ / "lib";
  // Every alert must be scripted: one nobody answers fails the test instead of waiting.
  testkit::Responder responder_;
  std::shared_ptr<notify::InProcessBus> bus_ = notify::InProcessBus::make();
  notify::DistributedNotificationCenter center_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<kelto::AppPreferences> prefs_;
  std::shared_ptr<tavrin::ControlCenter> control_;
  testkit::UIDriver driver_;

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  bool helperInstalled_ = true;
  std::optional<std::string> helperQueryError_;  // set: asking whether it is installed throws this
  // What the library's file system answers to the clone probe (none: it cannot tell).
  std::optional<bool> clonesSupported_ = true;
  std::optional<int64_t> freeSpace_ = int64_t(100) << 30;
  std::vector<std::string> freeSpaceAsked_;  // the paths the free space was measured at
  std::map<std::string, std::vector<int32_t>> diskUsers_;
  std::map<std::string, kelto::ExternalKeltoCore::Facts> facts_;
  std::vector<int32_t> activated_;
  bool activatable_ = true;
  std::vector<std::string> revealed_, opened_, log_;
  std::optional<std::string> installResult_;
};

}  // namespace tavtest
