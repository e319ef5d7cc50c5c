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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  h->port->guestSends(std::span<const uint8_t>(data, size));
  h->bridge->drain();
  h->exec->drain();
  h->loop.runUntilIdle();
  // Each input starts from a fresh stream.
  h->port->setOpen(false);
  h->port->setOpen(true);
  h->port->clearSent();
  return 0;
}
