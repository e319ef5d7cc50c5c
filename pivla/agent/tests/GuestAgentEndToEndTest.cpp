// The agent side of the runner against a real guest: Debian's arm64 kernel booted by the
// published UEFI firmware on a board assembled in this process, with the fake guest agent in
// its initramfs speaking the agent channel on the virtio console port. Through it the bridge,
// exec requests, the clipboard both ways (the UI platform's pasteboard, offscreen), display
// requests, the update guard and a reconnecting agent run end to end. One boot carries every
// check, because a firmware boot takes about a minute.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/settings/BoardSettings.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/HostClipboard.h"
#include "pivla/agent/PointerLayoutGlue.h"
#include "pivla/agent/UpdateGuard.h"
#include "pivla/agent/tests/AgentGuest.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/ui/Application.h"
#include "platform/ui/Pasteboard.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"
#include "vmm/testsupport/ThreadSanitizer.h"
#include "pivla/agent/tests/ReadFile.h"

namespace pivla {
namespace {

using namespace std::chrono_literals;


class Console {
 public:
  void append(uint8_t byte) {
    std::lock_guard lock(lock_);
    text_ += static_cast<char>(byte);
  }
  std::string text() {
    std::lock_guard lock(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

// Runs the main loop (main queue, Qt) until `done` holds or `limit` passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    ui::NSApplication::shared().pump();
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

using pivla::agenttest::slurp;

class GuestAgentEndToEndTest : public ::testing::Test {
 protected:
  // The bridge this test starts, and guest execution over it, as the runner's session makes them.
  AgentBridgeSlot bridgeSlot;
  std::shared_ptr<davoz::PointerLayoutStore> pointerLayout = PointerLayoutGlue::makeStore(true);
  std::shared_ptr<GuestExecHost> exec = GuestExecHost::create([this]() -> std::shared_ptr<davoz::AgentHostSession> {
    auto bridge = bridgeSlot.get();
    return bridge ? bridge->session() : nullptr;
  });
  // Runs an exec through the agent and waits for its result on the main loop.
  std::optional<davoz::GuestExecResult> run(const std::string& command, const std::optional<std::string>& shell = std::nullopt,
                                            std::chrono::seconds limit = 60s) {
    auto result = std::make_shared<std::optional<davoz::GuestExecResult>>();
    auto lock = std::make_shared<std::mutex>();
    exec->runInternal(command, shell, 30000, [result, lock](const davoz::GuestExecResult& r) {
      std::lock_guard l(*lock);
      *result = r;
    });
    pumpUntil([&] {
      std::lock_guard l(*lock);
      return result->has_value();
    }, limit);
    std::lock_guard l(*lock);
    return *result;
  }
  // What the fake agent has received so far.
  std::string received() {
    auto r = run("cat /tmp/agent-received.log");
    return r ? r->stdoutText : "";
  }
  bool guestReceived(const std::string& needle, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (received().find(needle) != std::string::npos) return true;
      pumpUntil([] { return false; }, 1s);
    }
    return false;
  }
};

TEST_F(GuestAgentEndToEndTest, TheFakeAgentInARealGuestRunsEveryPathOfTheBridge) {
  if (KELTO_THREAD_SANITIZER)
    GTEST_SKIP() << "under ThreadSanitizer the emulated Linux guest dies inside the sanitizer's runtime at the "
                    "console callback";
  base::testing::ScratchDir dir("agent-e2e");
  const std::string work = dir.path();
  testing::makeAgentGuestDisk(work);
  if (HasFatalFailure()) return;

  // The control-center application's side of the update guard, on an in-process bus: it takes
  // the snapshot at once.
  auto bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter runnerCenter(bus->connect(::getpid(), ::geteuid()));
  notify::DistributedNotificationCenter appCenter(bus->connect(::getpid() + 1, ::geteuid()));
  std::vector<std::string> phasesAsked;
  appCenter.addObserver(UpdateGuard::pendingName, std::nullopt, nullptr, [&](const notify::DistributedNotification& note) {
    phasesAsked.push_back(*notify::textValue(note.userInfo, "phase"));
    appCenter.post(UpdateGuard::resultName, note.object,
                   {{"seq", *notify::textValue(note.userInfo, "seq")}, {"ok", "1"}, {"name", "guncelleme-1"}, {"message", "alındı"}});
  });
  auto guard = UpdateGuard::create(runnerCenter, [this] {
    auto bridge = bridgeSlot.get();
    return bridge ? bridge->session() : nullptr;
  }, ::getpid(), ::geteuid());

  int connected = 0, disconnected = 0;
  auto& center = notify::NotificationCenter::defaultCenter();
  const auto connectedToken =
      center.addObserver(GuestAgentBridge::agentConnected, nullptr, nullptr, [&](const notify::Notification&) { ++connected; });
  const auto disconnectedToken = center.addObserver(GuestAgentBridge::agentDisconnected, nullptr, nullptr,
                                                    [&](const notify::Notification&) { ++disconnected; });
  ui::NSPasteboard::general().clearContents();
  ui::NSPasteboard::general().setString("Mac'ten merhaba ğüş");

  auto console = std::make_shared<Console>();
  std::shared_ptr<davoz::PL011> uart;
  std::mutex machineLock;
  std::condition_variable machineMade;
  bool built = false;
  std::string buildError;
  davoz::HVMachine::Stop stop;
  std::thread vcpu0([&] {
    try {
      auto machine = davoz::HVMachine::create(0x4000'0000, 1024, true, 1);
      base::Environment env{{"HV_NET", "none"}, {"HV_DISK", work + "/disk.img"}, {"HV_RDP", "1"}, {"HV_USB", "0"}};
      const auto board = davoz::prepareUEFI(machine, pivla::settings::readBoardSpec(env),
                                            davoz::UEFIFirmware{testing::kUEFICode, work + "/vars.fd", ""}, nullptr,
                                            nullptr, [console](uint8_t b) { console->append(b); });
      uart = board->console();
      GuestAgentBridge::Options options;
      options.settings = AgentSettings::fromEnvironment(env, work);
      options.pasteboard = generalPasteboard();
      options.updateGuard = guard;
      options.exec = exec;
      options.pointerLayout = pointerLayout.get();
      GuestAgentBridge::start(bridgeSlot, board->agentPort(), options);
      {
        std::lock_guard lock(machineLock);
        built = true;
      }
      machineMade.notify_all();
      stop = machine->run(board->entry().entry, board->entry().dtb, INT64_MAX, true);
    } catch (const std::exception& e) {
      std::lock_guard lock(machineLock);
      buildError = e.what();
      built = true;
      machineMade.notify_all();
    }
  });
  {
    std::unique_lock lock(machineLock);
    machineMade.wait(lock, [&] { return built; });
  }
  ASSERT_TRUE(buildError.empty()) << buildError;
  auto bridge = bridgeSlot.get();
  ASSERT_TRUE(bridge);

  // The agent greets once the guest is up.
  const bool ready = pumpUntil([&] { return bridge->session()->isReady() && connected > 0; }, 480s);
  if (!ready) {
    uart->receive('\n');
    vcpu0.detach();
    FAIL() << "the agent never said hello\n" << console->text();
  }
  EXPECT_EQ(bridge->session()->guestVersion(), 5);
  EXPECT_TRUE(pumpUntil([&] { return bridge->guestIP() == "10.0.2.15"; }, 10s));
  // The agent reports its monitors after the greeting, so the layout may come a little later.
  std::optional<std::pair<PointerLayoutGlue::Rect, PointerLayoutGlue::Rect>> layout;
  EXPECT_TRUE(pumpUntil([&] { return (layout = PointerLayoutGlue::current(*pointerLayout)).has_value(); }, 60s));
  if (layout) {
    EXPECT_EQ(layout->second.width, 1024);
  }

  // An exec request file and its result file.
  const std::string request = work + "/first.req.json";
  std::ofstream(request) << R"({"type":"exec","id":12,"command":"echo merhaba-$((6*7)); uname -m; echo err >&2; exit 4"})";
  exec->handle(request);
  const std::string resultPath = work + "/first.result.json";
  ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(resultPath); }, 60s)) << console->text();
  const auto result = nlohmann::json::parse(slurp(resultPath));
  EXPECT_EQ(result["id"], 12);
  EXPECT_EQ(result["exitCode"], 4);
  EXPECT_EQ(result["stdout"], "merhaba-42\naarch64\n");
  EXPECT_EQ(result["stderr"], "err\n");
  EXPECT_FALSE(result.contains("error"));
  EXPECT_FALSE(std::filesystem::exists(request));

  // At hello the host pushed its time, clipboard, share profile, cursor mode and remote desktop; on
  // a slow machine the last of them may still be on their way after the first exec's answer.
  for (const char* sent : {R"("type":"time-sync")", R"("text":"Mac'ten merhaba ğüş")", R"("type":"share-profile")",
                           R"({"host":true,"type":"cursor-mode"})", R"({"enabled":true,"type":"remote-desktop"})"})
    EXPECT_TRUE(guestReceived(sent)) << sent << "\n" << received();

  // Clipboard, Mac to guest after a change.
  ui::NSPasteboard::general().clearContents();
  ui::NSPasteboard::general().setString("ikinci kopya");
  EXPECT_TRUE(guestReceived(R"("text":"ikinci kopya")"));

  // Clipboard, guest to Mac, and not sent back.
  auto sent = run(R"({"type":"clipboard","text":"konuktan merhaba"})", "agent-send");
  ASSERT_TRUE(sent);
  EXPECT_TRUE(pumpUntil([] { return ui::NSPasteboard::general().stringForType() == "konuktan merhaba"; }, 30s));
  pumpUntil([] { return false; }, 2s);  // a few polls
  EXPECT_EQ(received().find(R"("text":"konuktan merhaba")"), std::string::npos);

  // A display request.
  EXPECT_TRUE(bridge->requestDisplay(1280, 800, 150));
  EXPECT_TRUE(guestReceived(R"({"dpi":150,"height":800,"type":"display","width":1280})"));

  // The update guard: the agent's report reaches the application, its answer the agent.
  run(R"({"type":"update-pending","phase":"install","detail":"KB5031","seq":77})", "agent-send");
  EXPECT_TRUE(guestReceived(R"("name":"guncelleme-1","ok":true,"seq":77,"type":"update-guard-ack")"));
  EXPECT_EQ(phasesAsked, (std::vector<std::string>{"install"}));

  // The agent goes away with a request pending and comes back: the request fails with
  // agent-disconnected, the host greets the new agent and pushes its clipboard again.
  const int connectedBefore = connected;
  auto restarted = run("700", "agent-restart");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->error, "agent-disconnected");
  EXPECT_TRUE(pumpUntil([&] { return disconnected >= 1 && connected > connectedBefore && bridge->session()->isReady(); }, 60s));
  auto again = run("echo yeniden");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stdoutText, "yeniden\n");

  uart->receive('\n');
  for (char c : std::string("poweroff -f\n")) {
    uart->receive(static_cast<uint8_t>(c));
    std::this_thread::sleep_for(2ms);
  }
  pumpUntil([&] { return false; }, 1s);
  vcpu0.join();
  center.removeObserver(connectedToken);
  center.removeObserver(disconnectedToken);
  EXPECT_EQ(stop.kind, davoz::HVMachine::Stop::Kind::poweroff) << stop.toString();
}

}  // namespace
}  // namespace pivla
