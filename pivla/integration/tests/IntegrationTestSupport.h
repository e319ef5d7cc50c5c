#pragma once
// Shared by the integration tests: offscreen UI on a virtual loop with one known screen, the
// agent session on an in-memory port (what the host sends is kept), a local notification centre
// standing for the agent bridge's, and small image fixtures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/tests/FakeAgentPort.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/settings/IntegrationSettings.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/integration/tests/FakeSeamlessMode.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/StatusItem.h"
#include "vmm/agent/Clipboard.h"

namespace pivla::integrationtest {

// A PNG of one colour, as Base64 (the guest's icon form).
inline std::string pngBase64(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  auto bitmap = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::premultipliedBGRA);
  bitmap->setFillColor(graphics::CGColor::rgb8(r, g, b, a / 255.0));
  bitmap->fillRect(CGRect(0, 0, w, h));
  auto png = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
  png->addImage(bitmap->makeImage());
  png->finalize();
  return davoz::Base64::encode(png->data());
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class IntegrationTest : public ::testing::Test {
 protected:
  IntegrationTest() {
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    ui::NSScreen screen;
    screen.frame = CGRect(0, 0, 1920, 1080);
    screen.visibleFrame = CGRect(0, 0, 1920, 1055);
    screen.backingScaleFactor = 1;
    screen.displayID = 1;
    screen.localizedName = "Test";
    ui::NSScreen::setScreensForTesting({screen});
    ui::NSApplication::shared().noteModifiers(0);
    session = davoz::AgentHostSession::create(port, "test");
    links->agent = integration::AgentLink([s = session] { return s; });
    links->seamlessMode = seamlessMode;
  }
  ~IntegrationTest() override {
    integrations.reset();
    for (auto& item : ui::NSStatusBar::systemStatusBar().items()) ui::NSStatusBar::systemStatusBar().removeStatusItem(item);
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    ui::NSApplication::shared().noteModifiers(0);
    ui::NSApplication::shared().pump();
  }

  std::shared_ptr<GuestIntegrations> start(std::map<std::string, std::string> env = {}) {
    GuestIntegrations::Options options;
    const auto settings = IntegrationSettings::fromEnvironment(env, "/home/test");
    options.notifySetting = settings.notifications;
    options.traySetting = settings.tray;
    options.center = &center;
    options.notifications.systemAvailable = false;
    options.notifications.guestSystem = settings.guestSystem;
    options.links = links;
    integrations = GuestIntegrations::start(options);
    return integrations;
  }
  // What the switchboard reads of the runner.
  std::shared_ptr<integration::RunnerLinks> links = std::make_shared<integration::RunnerLinks>();
  std::shared_ptr<GuestIntegrations> integrations;
  // The agent's hello, as the bridge then announces it.
  void connect(int64_t version = 5) {
    port->hello(version);
    center.post(GuestAgentBridge::agentConnected);
  }
  void guestSays(davoz::NotifyTrayMessage message) {
    davoz::AgentMessage m{davoz::AgentMessage::NotifyTray{std::move(message)}};
    center.post(GuestAgentBridge::integrationMessage, &m);
  }
  // The notify-and-tray messages the host sent, in order.
  std::vector<davoz::NotifyTrayMessage> sent() const {
    std::vector<davoz::NotifyTrayMessage> out;
    for (const auto& m : port->sentOf<davoz::AgentMessage::NotifyTray>()) out.push_back(m.message);
    return out;
  }
  template <typename T>
  std::vector<T> sentOf() const {
    std::vector<T> out;
    for (const auto& m : sent())
      if (auto* v = std::get_if<T>(&m.value)) out.push_back(*v);
    return out;
  }
  // What the work wrote to standard error, without the UI toolkit's own remarks (our lines all
  // begin with a bracketed tag).
  std::string captured(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    std::string out;
    for (const auto& line : lines(::testing::internal::GetCapturedStderr()))
      if (line.rfind("[", 0) == 0) out += line + "\n";
    return out;
  }
  // Work of other threads (a notification server, the notification centre's thread) reaches
  // the main queue in real time: runs the main queue until `done` holds, for a generous bound.
  bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      loop.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  runloop::TestLoop loop;
  testkit::UIDriver driver;
  notify::NotificationCenter center;
  std::shared_ptr<testing::FakeAgentPort> port = std::make_shared<testing::FakeAgentPort>();
  std::shared_ptr<davoz::AgentHostSession> session;
  std::shared_ptr<FakeSeamlessMode> seamlessMode = std::make_shared<FakeSeamlessMode>();
  bool& seamless = seamlessMode->isActive;
};

}  // namespace pivla::integrationtest
