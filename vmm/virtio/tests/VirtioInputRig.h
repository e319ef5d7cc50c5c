#pragma once
// A virtio input device on fake guest RAM, driven through its registers the way the Linux
// virtio-mmio driver does, with the interrupt line recorded.
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/VirtioInput.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz::testing {

struct InputRig {
  static constexpr uint64_t kRAM = 0x4000'0000;
  static constexpr uint64_t kSize = 0x10'0000;
  static constexpr uint64_t kBase = 0x0B01'0600;

  testsupport::FakeGuestRAM memory{kRAM, kSize};
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kSize, 11};
  std::shared_ptr<machinetest::LineLog> line = machinetest::LineLog::make();  // the SPI
  VirtioInput device;
  // The device on the bus; it does not own the rig's device.
  std::shared_ptr<VirtioMMIOWindow> window;
  std::vector<bool> irq;  // every level of the SPI line, in order
  std::unique_ptr<testsupport::VirtQueueDriver> queues[2];
  // Posted chains not yet returned, by head.
  std::map<uint16_t, testsupport::VirtQueueDriver::Chain> outstanding[2];

  explicit InputRig(VirtioInput::Mode mode = VirtioInput::Mode::keyboard)
      : device(mode),
        window(VirtioMMIOWindow::make(memory, kBase, 5, std::shared_ptr<VirtioInput>(std::shared_ptr<void>(), &device),
                                      line->line(5), virtioInputOnMMIO)) {
    line->onLevel = [this](bool level) { irq.push_back(level); };
  }

  uint64_t reg(uint64_t offset, int size = 4) { return window->read(offset, size); }
  void set(uint64_t offset, uint64_t value, int size = 4) { window->write(offset, size, value); }

  // Size, the three ring addresses in halves, then QueueReady = 1.
  testsupport::VirtQueueDriver& setUpQueue(int index, uint16_t size = 8, bool ready = true) {
    queues[index] = std::make_unique<testsupport::VirtQueueDriver>(ram, size);
    testsupport::setUpMMIOQueue(*window, static_cast<uint32_t>(index), *queues[index], ready);
    return *queues[index];
  }

  // Posts `count` device-writable buffers of `length` bytes on the event queue.
  std::vector<testsupport::VirtQueueDriver::Chain> post(int queue, int count, uint32_t length = 8) {
    std::vector<testsupport::VirtQueueDriver::Chain> chains;
    for (int i = 0; i < count; ++i) {
      chains.push_back(queues[queue]->chain().writable(length).build());
      outstanding[queue][chains.back().head] = chains.back();
    }
    return chains;
  }

  // Used elements returned so far on a queue.
  std::vector<testsupport::VirtQueueDriver::Used> used(int queue) {
    std::vector<testsupport::VirtQueueDriver::Used> all;
    while (auto u = queues[queue]->takeUsed()) all.push_back(*u);
    return all;
  }


  // Reads the events written into event buffers, 8 bytes each.
  struct Event {
    uint16_t type = 0, code = 0;
    int32_t value = 0;
    bool operator==(const Event&) const = default;
  };
  Event event(const testsupport::VirtQueueDriver::Chain& chain) {
    auto b = queues[0]->read(chain.buffers.at(0));
    return {static_cast<uint16_t>(b[0] | b[1] << 8), static_cast<uint16_t>(b[2] | b[3] << 8),
            static_cast<int32_t>(b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24)};
  }

  // Tops the event queue up to `buffers` posted buffers, notifies, and returns the events the
  // device wrote, in used-ring order.
  std::vector<Event> deliver(size_t buffers);
};

inline std::vector<InputRig::Event> InputRig::deliver(size_t buffers) {
  if (outstanding[0].size() < buffers) post(0, static_cast<int>(buffers - outstanding[0].size()));
  set(virtiommio::QueueNotify, 0);
  std::vector<Event> events;
  for (const auto& u : used(0)) {
    auto it = outstanding[0].find(static_cast<uint16_t>(u.id));
    EXPECT_TRUE(it != outstanding[0].end() && u.length == 8) << "used " << u.id << " length " << u.length;
    if (it == outstanding[0].end()) continue;
    events.push_back(event(it->second));
    outstanding[0].erase(it);
  }
  return events;
}

}  // namespace davoz::testing
