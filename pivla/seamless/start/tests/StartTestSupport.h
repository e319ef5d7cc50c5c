#pragma once
// Shared by the seamless-start tests: offscreen UI on a virtual loop, one known screen, in-memory
// user defaults, and a host whose seamless controller, window controller, overlay coordinator
// and agent session are recording doubles.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pivla/seamless/start/SeamlessStartHost.h"
#include "pivla/seamless/start/StartBanners.h"
#include "pivla/seamless/start/tests/FakeBannerOverlay.h"
#include "pivla/seamless/start/tests/FakeSeamlessModeControl.h"
#include "pivla/seamless/start/tests/FakeStartAgent.h"
#include "pivla/seamless/start/tests/FakeStartSystem.h"
#include "pivla/seamless/start/tests/FakeStartWindow.h"
#include "pivla/settings/WindowSettings.h"
#include "pivla/window/tests/FakeToolsInstaller.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace pivla::seamless::starttest {

// The lines a test's code wrote, without the offscreen Qt platform's own remarks
// ("This plugin does not support raise()").
inline std::string ownLines(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
    if (line.rfind("This plugin does not support", 0) != 0) out += line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

inline ui::NSScreen screen(CGRect frame, CGRect visible, double backing = 1) {
  ui::NSScreen s;
  s.frame = frame;
  s.visibleFrame = visible;
  s.backingScaleFactor = backing;
  s.displayID = 1;
  s.localizedName = "Test";
  return s;
}

// The window settings a run with these variables is made with.
inline WindowSettings settingsOf(const std::map<std::string, std::string>& env) {
  return WindowSettings::fromEnvironment(env, "/home/test");
}

// The doubles behind a SeamlessStartHost, one per role; every call is recorded. Their state
// goes by the names the tests read and set.
struct FakeRunner {
  FakeRunner() = default;
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  std::shared_ptr<FakeSeamlessModeControl> mode = std::make_shared<FakeSeamlessModeControl>();
  std::shared_ptr<FakeStartWindow> window = std::make_shared<FakeStartWindow>();
  std::shared_ptr<windowtest::FakeToolsInstaller> tools = std::make_shared<windowtest::FakeToolsInstaller>();
  std::shared_ptr<FakeBannerOverlay> overlay = std::make_shared<FakeBannerOverlay>(window->window);
  std::shared_ptr<FakeStartAgent> agent = std::make_shared<FakeStartAgent>();
  std::shared_ptr<FakeStartSystem> system = std::make_shared<FakeStartSystem>();

  // Seamless-mode controller.
  bool& active = mode->isActive;
  bool& starting = mode->isStarting;
  std::optional<ExitReason>& lastExit = mode->lastExit;
  int& starts = mode->starts;
  std::vector<std::pair<ExitReason, bool>>& stops = mode->stops;
  // What the auto-start handed the controller for its agent-loss question.
  std::weak_ptr<const HiddenWindowKeeper>& keeper = mode->keeper;
  bool handedKeeper() const { return !keeper.expired(); }
  bool keepsHidden() const {
    auto k = keeper.lock();
    return k && k->keepsWindowHidden();
  }
  int& failureBannerRemovals = mode->failureBannerRemovals;
  bool& savedPresentation = mode->savedPresentation;
  // Window controller; the tools' install is logged with its calls.
  std::shared_ptr<ui::NSWindow>& vmWindow = window->window;
  std::shared_ptr<ui::NSObject>& menuTarget = window->target;
  std::vector<std::string>& calls = window->calls;  // "focus", "applyViewMode false", "resolution", "tools"
  // Overlay coordinator.
  bool& coordinator = overlay->coordinator;
  std::map<const ui::NSView*, BannerSpec>& specs = overlay->specs;
  std::vector<std::shared_ptr<ui::NSView>>& shownBanners = overlay->shownBanners;  // in the banner stack now
  // Agent.
  bool& bridge = agent->hasBridge;
  bool& ready = agent->isReady;
  std::optional<int64_t>& version = agent->version;
  davoz::DisplayQuality& quality = system->quality;
  bool& reduceMotion = system->lessMotion;
  bool& diskPartitioned = system->partitioned;
  bool noActivateSwitch = false;

  std::shared_ptr<SeamlessStartHost> host() {
    tools->log = &calls;
    auto h = std::make_shared<SeamlessStartHost>(mode, window, tools, overlay, agent, system);
    h->noActivate = noActivateSwitch;
    return h;
  }

  // The banner in the stack now, with its spec; none when no banner shows.
  const BannerSpec* banner() const {
    if (shownBanners.empty()) return nullptr;
    auto it = specs.find(shownBanners.back().get());
    return it == specs.end() ? nullptr : &it->second;
  }
  std::shared_ptr<VMBannerView> bannerView() const {
    return shownBanners.empty() ? nullptr : std::dynamic_pointer_cast<VMBannerView>(shownBanners.back());
  }
  // Clicks the shown banner view's button with this title (a close button keeps its title as
  // its tooltip); false when there is none.
  bool press(const std::string& title) {
    auto view = bannerView();
    if (!view) return false;
    for (auto& [weak, action] : view->actions) {
      auto button = weak.lock();
      if (button && (button->title() == title || button->toolTip() == title)) {
        button->performClick();
        return true;
      }
    }
    return false;
  }
};

class StartTest : public ::testing::Test {
 public:
  StartTest() {
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    ui::NSScreen::setScreensForTesting(
        {screen(CGRect(0, 0, 1440, 900), CGRect(0, 25, 1440, 875))});
    runner.vmWindow = ui::NSWindow::make(CGRect(100, 100, 800, 600),
                                         ui::NSWindowStyle::titled | ui::NSWindowStyle::closable);
  }
  ~StartTest() override {
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    ui::NSApplication::shared().pump();
    loop.runUntilIdle();
  }
  void post(const char* name) {
    notify::NotificationCenter::defaultCenter().post(name);
    settle();
  }
  void settle() {
    loop.runUntilIdle();
    ui::NSApplication::shared().pump();
  }
  void advance(double seconds) {
    loop.advance(seconds);
    settle();
  }

  runloop::TestLoop loop;
  testkit::UIDriver driver;
  FakeRunner runner;
};

}  // namespace pivla::seamless::starttest
