#pragma once
// A scripted guest for the seamless tests: the runner's window on the virtual loop with
// recording input devices (the window tests' fixture), a guest frame whose windows are painted in
// colours of their own, an agent session that records what the host sends, and window lists
// posted the way the agent bridge posts them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/seamless/CoherenceController.h"
#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceTestCommands.h"
#include "pivla/seamless/start/tests/FakeHiddenWindowKeeper.h"
#include "pivla/window/tests/FakeToolsInstaller.h"
#include "pivla/seamless/tests/FakeCoherenceAgent.h"
#include "pivla/seamless/tests/FakeCoherenceDisplay.h"
#include "pivla/seamless/tests/FakeCoherenceHost.h"
#include "pivla/tools/tests/FakeToastPoster.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/NotificationCenter.h"
#include "vmm/seamless/CoherenceAppearance.h"

namespace pivla::seamlesstest {

using davoz::AgentMessage;
using davoz::GuestWindowInfo;
using davoz::GuestWindowKind;
using davoz::GuestWindowList;

struct GuestWin {
  int64_t id;
  int64_t x, y, w, h;
  uint32_t rgb;  // 0xRRGGBB painted into the guest frame
  GuestWindowKind kind = GuestWindowKind::app;
  std::string title = "Pencere";
};

class SeamlessTest : public windowtest::WindowTest {
 protected:
  static constexpr int kGuestW = 1920, kGuestH = 1080;

  ~SeamlessTest() override {
    if (controller && controller->active) controller->stop(false, CoherenceController::ExitReason::user);
    controller.reset();
    loop.runUntilIdle();
  }

  // The window with surfaces as frames, and the controller over a recording agent session.
  void openSeamless(std::map<std::string, std::string> env = {}) {
    open({}, true);
    auto p = coherenceParts(WindowSettings::fromEnvironment(env, "/home/test"));
    controller = CoherenceController::make(parts.controller, p);
  }

  // What the controller is handed: the fakes below, with these settings.
  CoherenceController::Parts coherenceParts(std::optional<WindowSettings> settings) {
    CoherenceController::Parts p(fakeAgent, fakeHost, fakeDisplay, fakeTools, fakeToasts);
    p.settings = std::move(settings);
    return p;
  }

  // A guest frame with each window painted in its colour over a grey desktop.
  void frameWith(const std::vector<GuestWin>& wins, int w = kGuestW, int h = kGuestH) {
    std::vector<uint8_t> px(size_t(w) * h * 4, 0x40);
    for (auto& g : wins)
      for (int64_t y = std::max<int64_t>(g.y, 0); y < std::min<int64_t>(g.y + g.h, h); ++y)
        for (int64_t x = std::max<int64_t>(g.x, 0); x < std::min<int64_t>(g.x + g.w, w); ++x) {
          uint8_t* p = &px[(size_t(y) * w + x) * 4];
          p[0] = g.rgb & 0xff;
          p[1] = (g.rgb >> 8) & 0xff;
          p[2] = (g.rgb >> 16) & 0xff;
        }
    deliver(px, w, h);
    loop.runUntilIdle();
  }

  static GuestWindowList listOf(const std::vector<GuestWin>& wins, std::optional<int64_t> fg,
                                int w = kGuestW, int h = kGuestH) {
    GuestWindowList l;
    l.screenW = w;
    l.screenH = h;
    l.foreground = fg;
    // `wins` is bottom to top; the guest counts z from the top.
    int64_t z = int64_t(wins.size());
    for (auto& g : wins) {
      GuestWindowInfo i;
      i.id = g.id;
      i.x = g.x;
      i.y = g.y;
      i.width = g.w;
      i.height = g.h;
      i.kind = g.kind;
      i.title = g.title;
      i.z = --z;
      l.windows.push_back(i);
    }
    return l;
  }

  // Posted as the agent bridge posts it, and observed on the main queue.
  void post(const GuestWindowList& list) {
    AgentMessage m{AgentMessage::Windows{list}};
    notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::integrationMessage, &m);
    loop.runUntilIdle();
  }

  // Started, a frame and a list applied, the fades over.
  void startWith(const std::vector<GuestWin>& wins, std::optional<int64_t> fg) {
    controller->start();
    frameWith(wins);
    post(listOf(wins, fg));
    loop.advance(0.5);
    loop.runUntilIdle();
  }

  std::vector<davoz::GuestWindowCommand> commands() const {
    std::vector<davoz::GuestWindowCommand> out;
    for (auto& m : sent)
      if (auto* c = std::get_if<AgentMessage::WindowCommand>(&m.value)) out.push_back(c->command);
    return out;
  }
  std::vector<bool> coherenceMessages() const {
    std::vector<bool> out;
    for (auto& m : sent)
      if (auto* c = std::get_if<AgentMessage::Coherence>(&m.value)) out.push_back(c->enabled);
    return out;
  }

  // The panels' guest ids, front to back, as the window server stacks them.
  std::vector<int64_t> macZ() const {
    std::vector<int64_t> out;
    for (auto& w : ui::NSWindow::orderedWindows())
      if (auto p = std::dynamic_pointer_cast<CoherenceWindow>(w)) out.push_back(p->guestID);
    return out;
  }

  std::shared_ptr<CoherenceController> controller;
  FakeCoherenceAgent fakeAgent;
  FakeCoherenceHost fakeHost;
  FakeCoherenceDisplay fakeDisplay;
  windowtest::FakeToolsInstaller fakeTools;
  FakeToastPoster fakeToasts;
  // The fakes' state under the names the tests read and set.
  std::vector<AgentMessage>& sent = fakeAgent.sent;
  bool& ready = fakeAgent.isReady;
  // Whether a message to the guest reaches its port (false: the port is gone).
  bool& sendWrites = fakeAgent.writes;
  std::optional<int64_t>& version = fakeAgent.version;
  bool& paused = fakeHost.isPaused;
  bool& reduceMotion = fakeHost.lessMotion;  // the desktop's wish for less motion
  std::optional<int64_t>& availableMB = fakeHost.availableMB;
  // The display quality preset; under `quality` a guest scale is the backing scale.
  davoz::DisplayQuality& quality = fakeDisplay.preset;
  using DisplayRequest = FakeCoherenceAgent::DisplayRequest;
  std::vector<DisplayRequest>& displayRequests = fakeAgent.displayRequests;
  bool& displayRequestSent = fakeAgent.displayRequestSent;
  std::shared_ptr<davoz::VDisplayPCI>& vdisplay = fakeDisplay.device;
};

}  // namespace pivla::seamlesstest
