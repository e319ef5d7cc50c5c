// The virtio serial device fed with guest memory as a hostile driver could leave it: every queue
// of a two-port device is set up at fixed places in a small RAM the input fills, then the input
// picks which doorbells ring and what the host sends in between.
//
// Input: byte 0 the number of steps (low 4 bits), then one byte per step (bits 0-3 the queue to
// notify; bit 7 set instead makes the host send 64 bytes on port 1), then the RAM image. Each
// queue has 8 entries; its rings sit at 0x400 * q (descriptors), + 0x100 (available), + 0x200
// (used), so most inputs reach the chain walks and the control protocol.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/SerialQueue.h"
#include "vmm/testsupport/FuzzRAM.h"
#include "vmm/virtio/VirtioSerialPCI.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace {

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 0x8000;
constexpr int kQueueSize = 8;

using RAM = davoz::fuzz::FuzzRAM<kBase, kSize>;

void common(davoz::VirtioPCIWindow& d, int offset, int size, uint64_t value) {
  d.barWrite(0, static_cast<uint64_t>(offset), size, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto callbacks = std::make_shared<base::SerialQueue>("kelto.virtio-serial");
  RAM ram;
  int steps = data[0] & 0x0F;
  if (size < 1 + static_cast<size_t>(steps)) return 0;
  std::memcpy(ram.bytes.data(), data + 1 + steps, std::min(size - 1 - steps, kSize));

  auto serial = davoz::VirtioSerialPCI::create(
      {{1, davoz::VirtioSerialPCI::agentPortName, false}, {2, "b", true}}, callbacks);
  auto device = davoz::VirtioPCIWindow::make(ram, serial, {}, {.classCode = 0x078000});
  int queues = 2 * static_cast<int>(serial->maxPorts()) + 2;
  common(*device, 20, 1, 1 | 2);
  common(*device, 8, 4, 0);
  common(*device, 12, 4, davoz::VirtioSerialPCI::featureMultiport);
  common(*device, 8, 4, 1);
  common(*device, 12, 4, 1);
  common(*device, 20, 1, 1 | 2 | 8);
  for (int q = 0; q < queues; ++q) {
    uint64_t at = kBase + 0x400 * static_cast<uint64_t>(q);
    common(*device, 22, 2, static_cast<uint64_t>(q));
    common(*device, 24, 2, kQueueSize);
    common(*device, 32, 8, at);
    common(*device, 40, 8, at + 0x100);
    common(*device, 48, 8, at + 0x200);
    common(*device, 28, 2, 1);
  }
  common(*device, 20, 1, 1 | 2 | 4 | 8);

  auto port = serial->ports().at(0);
  std::vector<uint8_t> payload(64, 0x5A);
  for (int i = 0; i < steps; ++i) {
    uint8_t step = data[1 + i];
    if (step & 0x80) (void)port->send(payload);
    else device->barWrite(0, 0x3000 + 4 * static_cast<uint64_t>(step & 0x0F), 2, 0);
  }
  callbacks->sync([] {});
  return 0;
}
