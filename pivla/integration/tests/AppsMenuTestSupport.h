/*
 * Drives the guest applications menu from both ends without a real guest. A test calls
 * startMenu(), announces an agent with ready() and posts guest messages on the notification center
 * that the menu was given. The effects are then read from the fixture: messages sent to the guest
 * from the port, launched commands from started, and dialogs from alerts. Other fixtures can
 * derive from it and use the session, registry and scratch home without ever starting a menu.
 */
#pragma once
// The runner's window assembled as the runner does (offscreen), the agent session on an
// in-memory port, a scratch home with a launcher for the shims, a recording workspace, and the
// guest applications menu over them.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/tests/FakeAgentPort.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/GuestAppsMenu.h"
#include "pivla/integration/GuestURLRouter.h"
#include "pivla/integration/tests/FakeAppsDialogs.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/integration/tests/IntegrationTestSupport.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla::integrationtest {

// Wall-clock seconds since 1970, as the shim requests carry them.
inline double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class AppsMenuTest : public windowtest::WindowTest {
 protected:
  AppsMenuTest() {
    session = davoz::AgentHostSession::create(port, "test");
    // The lambda holds its own shared_ptr, so the link keeps the session alive and does not depend
    // on the fixture's field.
    links->agent = integration::AgentLink([s = session] { return s; });
    launcher = home.path() + "/bin/kelto-winapp";
    std::filesystem::create_directories(home.path() + "/bin");
    std::ofstream(launcher) << "#!/bin/sh\n";
    std::filesystem::permissions(launcher, std::filesystem::perms(0755));
    for (const char* d : {"Downloads", "Desktop", "Documents"}) std::filesystem::create_directories(home.path() + "/" + d);
    registry = std::make_shared<workspace::ApplicationRegistry>(home.path() + "/registry");
    // Nothing is really launched: the command line is recorded and a fixed process ID is returned.
    // The callback captures this, so it must not run after the fixture is gone.
    recording = std::make_shared<workspace::Workspace>(registry, [this](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return pid_t(4242);
    });
  }
  // Order matters here. Shim work is drained while the scratch home still exists, and the
  // application object, which is shared and outlives the fixture, must not keep a destroyed menu
  // as its delegate. The menu then goes before the members it uses, such as the center it holds by
  // raw pointer. A test that never started one skips the first part.
  ~AppsMenuTest() override {
    if (menu) {
      menu->shims().drain();
      if (ui::NSApplication::shared().delegate().get() == menu.get()) ui::NSApplication::shared().setDelegate(nullptr);
    }
    menu.reset();
  }

  void startMenu(std::map<std::string, std::string> env = {}) {
    GuestWindow::Info info;
    info.name = "Oyun VM";
    info.bundlePath = "/vms/Oyun VM.kelto";
    open({}, false, info);
    // Defaults are added with emplace(), so a value passed by the test wins: {"HV_SHARE_HOME",
    // "0"} stays "0".
    env.emplace("KELTO_WINAPP", launcher);
    env.emplace("HV_SHARE_HOME", "1");
    GuestAppsMenu::Options options;
    options.settings = IntegrationSettings::fromEnvironment(env, home.path());
    options.home = home.path();
    options.center = &center;
    options.shims.registry = registry;
    options.workspace = recording;
    options.dialogs = dialogs;
    options.links = links;
    menu = GuestAppsMenu::make(parts.controller, options);
  }
  void ready(int64_t version = 5) { port->hello(version); }
  // What the menu reads of the runner.
  std::shared_ptr<integration::RunnerLinks> links = std::make_shared<integration::RunnerLinks>();
  // Observers receive a pointer to this parameter, which is valid only until post() returns;
  // whoever needs the message later has to copy it.
  void guestSays(davoz::AgentMessage m) { center.post(GuestAgentBridge::integrationMessage, &m); }
  void apps(std::vector<davoz::GuestApp> list) { guestSays(davoz::AgentMessage{davoz::AgentMessage::Apps{std::move(list)}}); }
  template <typename T>
  std::vector<T> sentOf() const {
    return port->sentOf<T>();
  }
  // Titles of a menu, separators as "-".
  static std::vector<std::string> titles(const ui::NSMenu& m) {
    std::vector<std::string> out;
    for (const auto& item : m.items()) out.push_back(item->isSeparatorItem() ? "-" : item->title);
    return out;
  }
  // Keeps only the lines that begin with "[", the form of the runner's own log lines, so other
  // output on stderr does not disturb exact comparisons.
  std::string captured(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    std::string out;
    for (const auto& line : lines(::testing::internal::GetCapturedStderr()))
      if (line.rfind("[", 0) == 0) out += line + "\n";
    return out;
  }
  // For work that finishes on real threads or processes. The loop runs before the first check, so
  // a condition already met returns without sleeping; otherwise it polls every 5 ms and gives up
  // after 30 seconds.
  bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      loop.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  base::testing::ScratchDir home{"apps-home"};
  std::string launcher;
  notify::NotificationCenter center;
  std::shared_ptr<testing::FakeAgentPort> port = std::make_shared<testing::FakeAgentPort>();
  std::shared_ptr<davoz::AgentHostSession> session;
  std::shared_ptr<workspace::ApplicationRegistry> registry;
  std::shared_ptr<workspace::Workspace> recording;
  std::vector<std::vector<std::string>> started;
  std::shared_ptr<FakeAppsDialogs> dialogs = std::make_shared<FakeAppsDialogs>();
  // A reference into the dialogs object, so dialogs has to be declared first and must not be
  // replaced by another object.
  std::vector<std::string>& alerts = dialogs->alerts;
  std::shared_ptr<GuestAppsMenu> menu;
};

}  // namespace pivla::integrationtest
