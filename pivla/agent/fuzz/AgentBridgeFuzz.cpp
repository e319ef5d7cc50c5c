// Feeds byte streams from the guest's end of the agent port into a bridge: the framer, the
// codec and every message handler of the bridge (clipboard, monitors, guest info, status,
// update guard, exec results, cursor) must take any input without crashing.
#include <unistd.h>

#include <cstdint>

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/PointerLayoutGlue.h"
#include "pivla/agent/UpdateGuard.h"
#include "pivla/agent/tests/FakeAgentPort.h"
#include "pivla/agent/tests/FakePasteboard.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"

namespace {

struct Harness {
  runloop::TestLoop loop;
  std::shared_ptr<pivla::testing::FakeAgentPort> port = std::make_shared<pivla::testing::FakeAgentPort>();
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter distributed{bus->connect(::getpid(), ::geteuid())};
  notify::NotificationCenter center, workspace;
  std::shared_ptr<davoz::PointerLayoutStore> store = pivla::PointerLayoutGlue::makeStore(true);
  std::shared_ptr<pivla::GuestAgentBridge> bridge;
  std::shared_ptr<pivla::GuestExecHost> exec;

  Harness() {
    exec = pivla::GuestExecHost::create([this] { return bridge ? bridge->session() : nullptr; });
    pivla::GuestAgentBridge::Options options;
    options.settings.timeSync = false;
    options.pasteboard = std::make_shared<pivla::testing::FakePasteboard>();
    options.exec = exec;
    options.updateGuard = pivla::UpdateGuard::create(distributed, [this] { return bridge->session(); }, ::getpid(), ::geteuid());
    options.center = &center;
    options.workspaceCenter = &workspace;
    options.pointerLayout = store.get();
    bridge = pivla::GuestAgentBridge::create(port, options);
    port->setOpen(true);
  }
};

Harness* g_harness = nullptr;

// Everything the bridge's work queued runs before the input ends.
void settle(Harness& h) {
  h.bridge->drain();
  h.exec->drain();
  h.loop.runUntilIdle();
}

}  // namespace

// Built before the first input, so the bridge's threads and buffers are not charged to an input
// by the leak check.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_harness = new Harness();
  settle(*g_harness);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = *g_harness;
  h.port->guestSends(std::span<const uint8_t>(data, size));
  settle(h);
  // An update the guest announced waits for the control centre's answer until its timeout: the
  // input's virtual time runs past it, so its timer and pending entry end with the input.
  h.loop.advance(pivla::UpdateGuard::timeoutSeconds + 1);
  settle(h);
  // Each input starts from a fresh stream. What closing and opening the port queues for the
  // main loop runs inside this input too, so the input leaves nothing behind and the leak check
  // after each input stays on.
  h.port->setOpen(false);
  h.port->setOpen(true);
  settle(h);
  h.port->clearSent();
  return 0;
}
