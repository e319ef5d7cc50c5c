// Seamless mode on a real display, in a process of its own: the runner's window over input
// devices that print what the guest receives, a scripted guest whose frame holds three windows
// in colours of their own, and the seamless controller showing them as three host windows.
// Standard output: "ready <guest width> <guest height>", then one "win <id> <x> <y> <w> <h>
// <rgb> <title>" per window; afterwards every input event ("input <device> pointer x y buttons")
// and every window command ("cmd <action> <id>") as it reaches the guest.
#include <cstdio>
#include <string>
#include <vector>

#include "pivla/seamless/CoherenceController.h"
#include "pivla/window/tests/FakeToolsInstaller.h"
#include "pivla/seamless/tests/FakeCoherenceDisplay.h"
#include "pivla/seamless/tests/FakeCoherenceHost.h"
#include "pivla/tools/tests/FakeToastPoster.h"
#include "pivla/window/GuestInput.h"
#include "pivla/window/GuestWindow.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "vmm/display/PresentingFrameSink.h"

namespace {

using namespace pivla;

struct Win {
  int64_t id;
  int64_t x, y, w, h;
  uint32_t rgb;
  std::string title;
};

class PrintingDevice : public GuestInputDevice {
 public:
  explicit PrintingDevice(std::string name) : name_(std::move(name)) {}
  void sendKey(uint16_t code, bool down) override {
    std::printf("input %s key %u %s\n", name_.c_str(), unsigned(code), down ? "down" : "up");
    std::fflush(stdout);
  }
  void sendPointer(int64_t x, int64_t y, uint8_t buttons) override {
    std::printf("input %s pointer %lld %lld %u\n", name_.c_str(), (long long)x, (long long)y, unsigned(buttons));
    std::fflush(stdout);
  }
  void sendWheel(int64_t) override {}

 private:
  std::string name_;
};

// A guest agent at protocol 5 that prints each window command and takes every display size.
class DemoAgent : public CoherenceAgent {
 public:
  explicit DemoAgent(std::shared_ptr<std::pair<int64_t, int64_t>> target) : target_(std::move(target)) {}
  bool ready() const override { return true; }
  std::optional<int64_t> guestVersion() const override { return 5; }
  bool send(const davoz::AgentMessage& m) override {
    if (auto* c = std::get_if<davoz::AgentMessage::WindowCommand>(&m.value)) {
      std::printf("cmd %s %lld\n", davoz::toString(c->command.action).c_str(), (long long)c->command.id);
      std::fflush(stdout);
    }
    return true;
  }
  bool requestDisplay(int64_t w, int64_t h, std::optional<int64_t>) override {
    *target_ = {w, h};
    return true;
  }

 private:
  std::shared_ptr<std::pair<int64_t, int64_t>> target_;
};

// A close ends the demonstration at once.
class DemoExit final : public RunExit {
 public:
  void exit(int32_t status) override { std::exit(status); }
};

}  // namespace

int main() {
  auto& app = ui::NSApplication::shared();
  auto display = std::make_shared<davoz::PresentingFrameSink>();
  display->start();
  GuestWindow::Devices devices{display, std::make_shared<PrintingDevice>("kbd"), std::make_shared<PrintingDevice>("tab"),
                               std::make_shared<PrintingDevice>("usb")};
  GuestWindow::Info info;
  info.name = "Seamless Demo";
  info.exit = std::make_shared<DemoExit>();
  auto parts = GuestWindow::assemble(devices, info);

  auto screen = ui::NSScreen::mainScreen();
  if (!screen) {
    std::printf("no screen\n");
    return 1;
  }
  // The guest display takes the size the host asks for.
  auto target = std::make_shared<std::pair<int64_t, int64_t>>(int64_t(screen->frame.width()), int64_t(screen->frame.height()));
  DemoAgent agent(target);
  FakeCoherenceHost host;
  FakeCoherenceDisplay guestDisplay;
  guestDisplay.scaleIsBacking = true;
  windowtest::FakeToolsInstaller tools;
  FakeToastPoster toasts;
  CoherenceController::Parts s(agent, host, guestDisplay, tools, toasts);
  s.settings = WindowSettings::fromEnvironment({{"HV_COHERENCE_ANIMATION", "0"}}, "/tmp");
  auto controller = CoherenceController::make(parts.controller, s);

  const std::vector<Win> wins = {
      {301, 40, 60, 360, 240, 0xd02020, "Kesintisiz Bir"},
      {302, 460, 100, 300, 280, 0x20a040, "Kesintisiz Iki"},
      {303, 820, 300, 340, 220, 0x2040d0, "Kesintisiz Uc"},
  };
  auto main = runloop::DispatchQueue::main();
  main->async([&] {
    controller->start();
    const int w = int(target->first), h = int(target->second);
    std::vector<uint8_t> px(size_t(w) * h * 4, 0x30);
    for (auto& g : wins)
      for (int64_t y = g.y; y < std::min<int64_t>(g.y + g.h, h); ++y)
        for (int64_t x = g.x; x < std::min<int64_t>(g.x + g.w, w); ++x) {
          uint8_t* p = &px[(size_t(y) * w + x) * 4];
          p[0] = g.rgb & 0xff;
          p[1] = (g.rgb >> 8) & 0xff;
          p[2] = (g.rgb >> 16) & 0xff;
        }
    display->frame(px, w, h);
    main->asyncAfter(0.3, [&, w, h] {
      davoz::GuestWindowList list;
      list.screenW = w;
      list.screenH = h;
      list.foreground = wins.back().id;
      int64_t z = int64_t(wins.size());
      for (auto& g : wins) {
        davoz::GuestWindowInfo i;
        i.id = g.id;
        i.x = g.x;
        i.y = g.y;
        i.width = g.w;
        i.height = g.h;
        i.title = g.title;
        i.z = --z;
        list.windows.push_back(i);
      }
      controller->handleAgentMessage(davoz::AgentMessage{davoz::AgentMessage::Windows{list}});
      main->asyncAfter(1.0, [&, w, h] {
        std::printf("ready %d %d %zu\n", w, h, controller->windows.size());
        for (auto& g : wins)
          std::printf("win %lld %lld %lld %lld %lld %06x %s\n", (long long)g.id, (long long)g.x, (long long)g.y,
                      (long long)g.w, (long long)g.h, unsigned(g.rgb), g.title.c_str());
        std::fflush(stdout);
      });
    });
  });
  app.run();
  return 0;
}
