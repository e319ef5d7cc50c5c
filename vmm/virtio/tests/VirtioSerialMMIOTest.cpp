// The virtio console with the agent port behind the virtio-mmio transport, driven the way the
// Linux virtio_mmio and virtio_console drivers do: feature negotiation with multiport, the
// control handshake, bytes both ways on the agent port, and the suspend record.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "base/SerialQueue.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/VirtioSerialPCI.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/tests/GuestLayout.h"
#include "vmm/virtio/tests/VirtioSerialRig.h"

namespace davoz {
namespace {

using namespace virtiommio;
using Bytes = std::vector<uint8_t>;
using testsupport::VirtQueueDriver;

using virtiotest::kRAM;
constexpr uint64_t kSerialRAMSize = 0x40'0000;
constexpr uint32_t kMultiport = 2;
constexpr int kControlRx = 2, kControlTx = 3, kAgentRx = 4, kAgentTx = 5;

Bytes control(uint32_t id, uint16_t event, uint16_t value) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(event >> (8 * i)));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return b;
}

// The serial device a bus window carries.
VirtioSerialPCI& serialOf(VirtioMMIOWindow& window) { return static_cast<VirtioSerialPCI&>(*window.device()); }

struct Rig {
  testsupport::FakeGuestRAM memory{kRAM, kSerialRAMSize};
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kSerialRAMSize, 7};
  std::shared_ptr<base::SerialQueue> callbacks = std::make_shared<base::SerialQueue>("kelto.virtio-serial");
  std::shared_ptr<VirtioMMIOWindow> device;
  std::vector<bool> irq;
  std::unique_ptr<VirtQueueDriver> queues[6];

  // The line of each device made, by its window.
  std::map<VirtioMMIOWindow*, std::shared_ptr<machinetest::LineLog>> lines;

  Rig() { attach(make()); }
  ~Rig() {
    callbacks->sync([] {});
    detach();
  }
  std::shared_ptr<VirtioMMIOWindow> make() {
    auto line = machinetest::LineLog::make();
    auto window = VirtioMMIOWindow::make(memory, 
        0x0B01'0A00, 7, VirtioSerialPCI::create({{1, VirtioSerialPCI::agentPortName, false}}, callbacks),
        line->line(7), serialtest::serialOnMMIO);
    lines[window.get()] = line;
    return window;
  }
  void attach(std::shared_ptr<VirtioMMIOWindow> d) {
    device = std::move(d);
    lines.at(device.get())->onLevel = [this](bool level) { irq.push_back(level); };
  }
  // The attached device's line no longer reaches `irq`.
  void detach() { lines.at(device.get())->onLevel = nullptr; }
  VirtioSerialPCI& serial() { return serialOf(*device); }

  uint64_t reg(uint64_t offset) { return device->read(offset, 4); }
  void set(uint64_t offset, uint64_t value) { device->write(offset, 4, value); }

  // Driver features, then FEATURES_OK; the status as read back.
  uint32_t negotiate(uint32_t word0) {
    set(Status, 1 | 2);
    set(DriverFeaturesSel, 0);
    set(DriverFeatures, word0);
    set(DriverFeaturesSel, 1);
    set(DriverFeatures, 1);  // VERSION_1
    set(Status, 1 | 2 | 8);
    return static_cast<uint32_t>(reg(Status));
  }
  // The four queues of the control pair and the agent port, then DRIVER_OK.
  void bringUp() {
    ASSERT_EQ(negotiate(kMultiport), 1u | 2 | 8);
    for (int q : {kControlRx, kControlTx, kAgentRx, kAgentTx}) {
      queues[q] = std::make_unique<VirtQueueDriver>(ram, 16);
      testsupport::setUpMMIOQueue(*device, static_cast<uint32_t>(q), *queues[q]);
    }
    set(Status, 1 | 2 | 8 | 4);
  }
  void post(int q, int count, uint32_t length) {
    for (int i = 0; i < count; ++i) queues[q]->chain().writable(length).build();
    set(QueueNotify, static_cast<uint64_t>(q));
  }
  void send(int q, const Bytes& bytes) {
    queues[q]->chain().readable(bytes).build();
    set(QueueNotify, static_cast<uint64_t>(q));
  }
  // Every control message the device wrote so far, as (id, event, value, payload).
  std::vector<std::string> controls() {
    std::vector<std::string> out;
    while (auto used = queues[kControlRx]->takeUsed()) {
      auto bytes = ram.readBytes(descriptorAddress(kControlRx, used->id), used->length);
      if (bytes.size() < 8) continue;
      std::string text = std::to_string(bytes[0] | bytes[1] << 8) + "," +
                         std::to_string(bytes[4] | bytes[5] << 8) + "," + std::to_string(bytes[6] | bytes[7] << 8);
      if (bytes.size() > 8) text += "," + std::string(bytes.begin() + 8, bytes.end());
      out.push_back(text);
    }
    return out;
  }
  uint64_t descriptorAddress(int q, uint32_t head) { return ram.read(queues[q]->desc() + 16 * head, 8); }
  // Brings the agent port to open on both sides.
  void openAgentPort() {
    bringUp();
    post(kControlRx, 8, 64);
    send(kControlTx, control(0, 0, 1));  // DEVICE_READY
    send(kControlTx, control(1, 3, 1));  // PORT_READY
    send(kControlTx, control(1, 6, 1));  // PORT_OPEN
  }
};

TEST(VirtioSerialMMIO, IdentifiesAsAConsoleWithMultiportAndVersion1) {
  Rig rig;
  EXPECT_EQ(rig.reg(MagicValue), magic);
  EXPECT_EQ(rig.reg(Version), 2u);
  EXPECT_EQ(rig.reg(DeviceID), 3u);
  EXPECT_EQ(rig.reg(DeviceFeatures), kMultiport);
  rig.set(DeviceFeaturesSel, 1);
  EXPECT_EQ(rig.reg(DeviceFeatures), 1u);
  // max_nr_ports: the agent port's id plus one.
  EXPECT_EQ(rig.device->read(Config + 4, 4), 2u);
  rig.set(QueueSel, 5);
  EXPECT_EQ(rig.reg(QueueNumMax), 256u);
  rig.set(QueueSel, 6);
  EXPECT_EQ(rig.reg(QueueNumMax), 0u) << "no queue past the agent port's pair";
}

TEST(VirtioSerialMMIO, FeaturesWithoutMultiportAreRefused) {
  Rig rig;
  EXPECT_EQ(rig.negotiate(0), 1u | 2) << "FEATURES_OK does not stick";
  EXPECT_EQ(rig.serial().negotiatedFeatures(), 0u);
  rig.set(Status, 0);
  EXPECT_EQ(rig.negotiate(kMultiport), 1u | 2 | 8);
  EXPECT_EQ(rig.serial().negotiatedFeatures(), (uint64_t{1} << 32) | kMultiport);
}

TEST(VirtioSerialMMIO, ControlHandshakeNamesTheAgentPortAndBytesFlowBothWays) {
  Rig rig;
  auto port = rig.serial().port(VirtioSerialPCI::agentPortName);
  ASSERT_TRUE(port);
  std::mutex lock;
  Bytes received;
  port->setReceiveHandler([&](std::span<const uint8_t> bytes) {
    std::lock_guard guard(lock);
    received.insert(received.end(), bytes.begin(), bytes.end());
  });
  EXPECT_FALSE(port->send(Bytes{1})) << "nothing is accepted before the guest opens the port";
  rig.openAgentPort();
  EXPECT_EQ(rig.controls(), (std::vector<std::string>{"1,1,0", "1,7,1,org.kelto.agent.0", "1,6,1"}));
  EXPECT_TRUE(port->isOpen());

  // Host to guest: the bytes land in the agent port's receive buffer and raise the line.
  rig.post(kAgentRx, 2, 32);
  rig.irq.clear();
  ASSERT_TRUE(port->send(Bytes{'m', 'e', 'r', 'h', 'a', 'b', 'a'}));
  auto used = rig.queues[kAgentRx]->takeUsed();
  ASSERT_TRUE(used);
  EXPECT_EQ(used->length, 7u);
  auto bytes = rig.ram.readBytes(rig.descriptorAddress(kAgentRx, used->id), 7);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "merhaba");
  EXPECT_EQ(rig.irq, std::vector<bool>{true});
  EXPECT_EQ(rig.reg(InterruptStatus), interruptUsedBuffer);
  rig.set(InterruptACK, interruptUsedBuffer);
  EXPECT_EQ(rig.irq.back(), false);

  // Guest to host: the transmit queue's bytes reach the port's handler.
  rig.send(kAgentTx, Bytes{'{', '}', '\n'});
  rig.callbacks->sync([] {});
  std::lock_guard guard(lock);
  EXPECT_EQ(received, (Bytes{'{', '}', '\n'}));
}

TEST(VirtioSerialMMIO, SuspendRecordRestoresAnOpenPortOnItsRings) {
  Rig rig;
  auto port = rig.serial().port(VirtioSerialPCI::agentPortName);
  rig.openAgentPort();
  rig.post(kAgentRx, 2, 32);
  StateWriter saved;
  rig.device->snapshotSave(saved);

  auto fresh = rig.make();
  StateReader reader(saved.data, "t");
  fresh->snapshotRestore(reader, 1);
  EXPECT_TRUE(reader.atEnd());
  rig.detach();
  rig.attach(fresh);
  EXPECT_EQ(rig.reg(Status), 1u | 2 | 8 | 4);
  auto restoredPort = serialOf(*fresh).port(VirtioSerialPCI::agentPortName);
  EXPECT_TRUE(restoredPort->isOpen());
  // The restored device serves the buffers the guest posted before the suspend.
  ASSERT_TRUE(restoredPort->send(Bytes{'x', 'y'}));
  auto used = rig.queues[kAgentRx]->takeUsed();
  ASSERT_TRUE(used);
  EXPECT_EQ(used->length, 2u);
  (void)port;
}

// The record keeps the layout it had when the device held its register file: the registers' and
// queues' record as a blob, then the ports' state, under the mmio kind.
TEST(VirtioSerialMMIO, RecordIsTheRegistersBlobThenThePorts) {
  Rig rig;
  rig.openAgentPort();
  rig.post(kAgentRx, 2, 32);
  StateWriter registers;
  rig.device->transport().snapshotSave(registers);
  StateWriter ports;
  rig.serial().snapshotSave(ports);
  StateWriter expected;
  expected.bytes(registers.data);
  Bytes whole = expected.data;
  whole.insert(whole.end(), ports.data.begin(), ports.data.end());
  StateWriter saved;
  rig.device->snapshotSave(saved);
  EXPECT_EQ(saved.data, whole);
  EXPECT_EQ(rig.device->snapshotKind(), "virtio-serial-mmio");
}

// The window raises the line of a restored pending interrupt on resume, not before; a device
// without one keeps its line low.
TEST(VirtioSerialMMIO, ResumeRaisesAPendingInterruptAgain) {
  Rig rig;
  rig.openAgentPort();
  ASSERT_NE(rig.reg(InterruptStatus), 0u);
  StateWriter saved;
  rig.device->snapshotSave(saved);
  for (const bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "pending" : "acknowledged");
    Bytes bytes = saved.data;
    // The interrupt status is the fifth register of the register file's record.
    if (!pending) std::fill_n(bytes.begin() + 8 + 4 * 4, 4, 0);
    auto fresh = rig.make();
    std::vector<bool> levels;
    rig.lines.at(fresh.get())->onLevel = [&](bool level) { levels.push_back(level); };
    StateReader reader(bytes, "t");
    fresh->snapshotRestore(reader, 1);
    EXPECT_EQ(fresh->read(InterruptStatus, 4) != 0, pending);
    EXPECT_TRUE(levels.empty()) << "restore itself does not drive the line";
    fresh->snapshotResumed();
    EXPECT_EQ(levels, pending ? std::vector<bool>{true} : std::vector<bool>{});
    rig.lines.at(fresh.get())->onLevel = nullptr;
  }
}

TEST(VirtioSerialMMIO, CorruptTransportRecordsAreRefusedBeforeAnythingChanges) {
  Rig rig;
  rig.openAgentPort();
  StateWriter saved;
  rig.device->snapshotSave(saved);
  // The transport's record is the first field (after its 64-bit length): five registers, the
  // two feature words (after their 64-bit count), the queue count, then the queues.
  constexpr size_t queueCount = 8 + 5 * 4 + 8 + 2 * 4;
  struct Case {
    const char* what;
    size_t at;  // byte offset inside the whole record
    uint32_t value;
  } cases[] = {
      {"queue count", queueCount, 5},
      {"queue size past the maximum", queueCount + 4, 4096},
  };
  for (const auto& c : cases) {
    Bytes bytes = saved.data;
    for (int i = 0; i < 4; ++i) bytes[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
    auto fresh = rig.make();
    StateReader reader(bytes, "t");
    EXPECT_THROW(fresh->snapshotRestore(reader, 1), SuspendError) << c.what;
    EXPECT_EQ(fresh->read(Status, 4), 0u) << c.what;
    fresh->write(QueueSel, 4, 2);
    EXPECT_EQ(fresh->read(QueueReady, 4), 0u) << c.what;
  }
}

}  // namespace
}  // namespace davoz
