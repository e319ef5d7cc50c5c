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
#include "pivla/window/WindowSettings.h"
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

// The doubles behind a SeamlessStartHost; every call is recorded.
struct FakeRunner {
  // Seamless-mode controller.
  bool active = false, starting = false;
  std::optional<ExitReason> lastExit;
  int starts = 0;
  std::vector<std::pair<ExitReason, bool>> stops;
  // What the auto-start handed the controller for its agent-loss question.
  std::weak_ptr<const HiddenWindowKeeper> keeper;
  bool handedKeeper() const { return !keeper.expired(); }
  bool keepsHidden() const {
    auto k = keeper.lock();
    return k && k->keepsWindowHidden();
  }
  int failureBannerRemovals = 0;
  bool savedPresentation = false;
  // Window controller.
  std::shared_ptr<ui::NSWindow> vmWindow;
  std::shared_ptr<ui::NSObject> menuTarget = std::make_shared<ui::NSObject>();
  std::vector<std::string> calls;  // "focus", "applyViewMode false", "resolution", "tools"
  // Overlay coordinator.
  bool coordinator = true;
  std::map<const ui::NSView*, BannerSpec> specs;
  std::vector<std::shared_ptr<ui::NSView>> shownBanners;  // in the banner stack now
  // Agent.
  bool bridge = true, ready = false;
  std::optional<int64_t> version;
  davoz::DisplayQuality quality;
  bool reduceMotion = false;

  std::shared_ptr<SeamlessStartHost> host() {
    auto h = std::make_shared<SeamlessStartHost>();
    h->controller.active = [this] { return active; };
    h->controller.starting = [this] { return starting; };
    h->controller.lastExitReason = [this] { return lastExit; };
    h->controller.start = [this] { ++starts; };
    h->controller.stop = [this](ExitReason r, bool notifyGuest) { stops.emplace_back(r, notifyGuest); };
    h->controller.setKeepWindowHiddenOnAgentLoss = [this](std::weak_ptr<const HiddenWindowKeeper> k) { keeper = std::move(k); };
    h->controller.removeFailureBanner = [this] { ++failureBannerRemovals; };
    h->controller.holdsSavedPresentation = [this] { return savedPresentation; };
    h->window.vmWindow = [this] { return vmWindow; };
    h->window.vmName = [] { return std::string("Ofis"); };
    h->window.menuTarget = [this] { return menuTarget; };
    h->window.focusGuestView = [this] { calls.push_back("focus"); };
    h->window.applyViewMode = [this](bool reset) { calls.push_back(reset ? "applyViewMode true" : "applyViewMode false"); };
    h->window.scheduleUserDisplayResolution = [this] { calls.push_back("resolution"); };
    h->window.startToolsInstall = [this] { calls.push_back("tools"); };
    h->overlay.exists = [this] { return coordinator; };
    h->overlay.makeBanner = [this](const BannerSpec& spec) -> std::shared_ptr<ui::NSView> {
      auto v = makeBannerView(spec);
      specs[v.get()] = spec;
      return v;
    };
    // The banner stack: the top of the VM window's content.
    h->overlay.addBanner = [this](const std::shared_ptr<ui::NSView>& v) {
      shownBanners.push_back(v);
      v->setFrame(CGRect(0, 560, 800, 40));
      vmWindow->contentView()->addSubview(v);
    };
    h->overlay.removeBanner = [this](const std::shared_ptr<ui::NSView>& v) {
      std::erase(shownBanners, v);
      v->removeFromSuperview();
    };
    h->agent.bridge = bridge;
    h->agent.ready = [this] { return ready; };
    h->agent.guestVersion = [this] { return version; };
    h->displayQuality = [this] { return quality; };
    h->diskPartitioned = [this](const std::string&) { return diskPartitioned; };
    h->reduceMotion = [this] { return reduceMotion; };
    h->noActivate = noActivateSwitch;
    return h;
  }
  bool diskPartitioned = true;
  bool noActivateSwitch = false;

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
