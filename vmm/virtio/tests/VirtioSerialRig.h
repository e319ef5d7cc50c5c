#pragma once
// A virtio serial device behind the PCI host, brought up by the test guest driver: control
// messages both ways, port buffers, the interrupt line and MSI messages recorded, and the
// port handlers' calls collected from the callback queue.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "base/SerialQueue.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/VirtioSerialPCI.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz::serialtest {

// The serial function as the UEFI board places it: with `msix`, a vector for each queue and the
// configuration, with `trace` the transport's trace; and the device's window on virtio-mmio as
// the Linux board places it.
inline VirtioPCIPlacement serialOnPCI(const VirtioSerialPCI& device, bool msix, bool trace = false) {
  return {.classCode = 0x078000,
          .msixVectors = msix ? device.virtioShape().numQueues + 1 : 0,
          .traceTag = trace ? std::optional(base::LogTag::traceSerial) : std::nullopt};
}
inline constexpr VirtioMMIOPlacement serialOnMMIO{.vendorID = 0x56484F4D};


using Bytes = std::vector<uint8_t>;
using testsupport::VirtQueueDriver;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Control {
  uint32_t id = 0;
  uint16_t event = 0;
  uint16_t value = 0;
  std::string payload;
  bool operator==(const Control&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Control& c) {
  return os << "{" << c.id << ", " << c.event << ", " << c.value << ", \"" << c.payload << "\"}";
}

inline Bytes encode(uint32_t id, uint16_t event, uint16_t value) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(event >> (8 * i)));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return b;
}

inline std::vector<VirtioSerialPCI::PortConfig> agentOnly() {
  return {{1, VirtioSerialPCI::agentPortName, false}};
}

inline std::shared_ptr<base::SerialQueue> callbackQueue() {
  return std::make_shared<base::SerialQueue>("kelto.virtio-serial");
}

class SerialRig {
 public:
  static constexpr uint64_t kRAM = 0x4000'0000;
  static constexpr uint64_t kSize = 4 << 20;
  static constexpr int kSlot = 9;
  static constexpr uint64_t kMultiport = VirtioSerialPCI::featureMultiport;
  static constexpr uint64_t kFeatures = VirtioPCITransport::featureVersion1 | kMultiport;
  static constexpr uint64_t kMSIAddress = 0x0802'0040;

  // A rig around a new device.
  explicit SerialRig(std::vector<VirtioSerialPCI::PortConfig> ports = agentOnly(), bool msix = false,
                     VirtioSerialSwitches switches = {})
      : own_(std::make_unique<testsupport::FakeGuestRAM>(kRAM, kSize)), memory(*own_),
        callbacks(callbackQueue()) {
    auto made = VirtioSerialPCI::create(ports, callbacks, switches);
    const VirtioPCIPlacement placement = serialOnPCI(*made, msix, switches.traceControl);
    attach(VirtioPCIWindow::make(memory, std::move(made), {host->intxLine(kSlot), gic->msi()}, placement));
  }
  // A rig around an existing device (in its window) on `ram`, whose callbacks run on `queue`;
  // its interrupts go where it was made to send them, not to `lines` and `msis`.
  SerialRig(std::shared_ptr<VirtioPCIWindow> existing, testsupport::FakeGuestRAM& ram,
            std::shared_ptr<base::SerialQueue> queue)
      : memory(ram), callbacks(std::move(queue)) {
    attach(std::move(existing));
  }

  ~SerialRig() {
    settle();
    gic->onLevel = nullptr;
    gic->onMSI = nullptr;
    for (auto& port : device->ports()) {
      port->setReceiveHandler(nullptr);
      port->setOpenChangeHandler(nullptr);
    }
  }

  // Features, every queue (control queues of 256, port queues of 16), DRIVER_OK. With MSI-X,
  // queue q uses vector q.
  bool bringUp(uint64_t features = kFeatures) {
    if (!driver->negotiate(features)) return false;
    bool msix = window->msix() != nullptr;
    if (msix) {
      for (int v = 0; v < window->msix()->tableSize(); ++v) {
        firmware.msixProgram(driver->device(), v, kMSIAddress, static_cast<uint32_t>(v), false);
      }
      firmware.msixControl(driver->device(), true, false);
    }
    int queues = static_cast<int>(driver->common(18, 2));
    for (int q = 0; q < queues; ++q) {
      uint16_t size = q == 2 || q == 3 ? 256 : 16;
      driver->setUpQueue(q, size, msix ? static_cast<uint16_t>(q) : VirtioPCITransport::noVector);
    }
    driver->driverOK();
    return true;
  }

  VirtQueueDriver& queue(int q) { return driver->queue(q); }
  static int rxQueue(uint32_t port) { return 2 * static_cast<int>(port) + 2; }
  static int txQueue(uint32_t port) { return 2 * static_cast<int>(port) + 3; }

  // One guest control message (header plus optional extra bytes) on the control transmit queue.
  void control(const Bytes& message) {
    queue(3).chain().readable(message).build();
    driver->kick(3);
    while (queue(3).takeUsed()) {
    }
  }
  void control(uint32_t id, uint16_t event, uint16_t value) { control(encode(id, event, value)); }

  // Device-writable buffers of `length` bytes on a queue, then a kick.
  void post(int q, int count, uint32_t length) {
    for (int i = 0; i < count; ++i) {
      auto chain = queue(q).chain().writable(length).build();
      posted_[q][chain.head] = chain;
    }
    driver->kick(q);
  }
  // The bytes the device wrote into each chain returned on a queue.
  std::vector<Bytes> returned(int q) {
    std::vector<Bytes> out;
    while (auto used = queue(q).takeUsed()) {
      auto it = posted_[q].find(static_cast<uint16_t>(used->id));
      if (it == posted_[q].end()) {
        ADD_FAILURE() << "queue " << q << " returned head " << used->id << " that was not posted";
        continue;
      }
      Bytes b;
      for (auto& buffer : it->second.buffers) {
        auto part = queue(q).read(buffer);
        b.insert(b.end(), part.begin(), part.end());
      }
      if (used->length > b.size()) ADD_FAILURE() << "used length past the buffers";
      b.resize(std::min<size_t>(used->length, b.size()));
      out.push_back(std::move(b));
      posted_[q].erase(it);
    }
    return out;
  }
  std::vector<Control> controls() {
    std::vector<Control> out;
    for (auto& b : returned(2)) {
      if (b.size() < 8) {
        ADD_FAILURE() << "short control message of " << b.size() << " bytes";
        continue;
      }
      Control c;
      c.id = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
      c.event = static_cast<uint16_t>(b[4] | b[5] << 8);
      c.value = static_cast<uint16_t>(b[6] | b[7] << 8);
      c.payload.assign(b.begin() + 8, b.end());
      out.push_back(c);
    }
    return out;
  }
  // Everything the guest received on a port, joined.
  Bytes received(uint32_t port) {
    Bytes all;
    for (auto& b : returned(rxQueue(port))) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  // The guest sends one notification with one chain per element on a port's transmit queue.
  void transmit(uint32_t port, const std::vector<Bytes>& chains) {
    int q = txQueue(port);
    for (auto& c : chains) {
      if (c.empty()) queue(q).chain().writable(4).build();
      else queue(q).chain().readable(c).build();
    }
    driver->kick(q);
  }

  // Guest side of opening a port: DEVICE_READY, PORT_READY, PORT_OPEN.
  void openPort(uint32_t id) {
    control(0, VirtioSerialPCI::Event::deviceReady, 1);
    control(id, VirtioSerialPCI::Event::portReady, 1);
    control(id, VirtioSerialPCI::Event::portOpen, 1);
    settle();
  }

  std::shared_ptr<VirtioSerialPCI::Port> port(uint32_t id) {
    for (auto& p : device->ports()) {
      if (p->id() == id) return p;
    }
    return nullptr;
  }
  bool send(uint32_t id, const Bytes& b) { return port(id)->send(b); }

  // Waits until every posted handler call has run.
  void settle() { callbacks->sync([] {}); }
  // Handler calls so far, as "open 1", "closed 1" or "recv 1 <bytes>"; cleared on reading.
  std::vector<std::string> takeEvents() {
    settle();
    std::lock_guard guard(eventLock_);
    return std::exchange(events_, {});
  }

  bool lineHigh() const { return !lines.empty() && lines.back(); }
  size_t msiCount() {
    std::lock_guard guard(eventLock_);
    return msis.size();
  }

  std::unique_ptr<testsupport::FakeGuestRAM> own_;
  testsupport::FakeGuestRAM& memory;
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kSize, 7};
  std::shared_ptr<base::SerialQueue> callbacks;
  std::shared_ptr<machinetest::LineLog> gic = machinetest::LineLog::make();  // the host's SPIs, the MSIs
  std::shared_ptr<PCIHost> host = std::make_shared<PCIHost>(PCIHost::Options{.intx = gic->fourLines(PCIHost::firstSPI)});
  testsupport::MMIOBus bus;
  testsupport::PCIDriver firmware{bus};
  std::shared_ptr<VirtioPCIWindow> window;  // the device's PCI function
  std::shared_ptr<VirtioSerialPCI> device;
  std::unique_ptr<testsupport::VirtioPCIDriver> driver;
  std::vector<bool> lines;
  std::vector<std::pair<uint64_t, uint32_t>> msis;

 private:
  void attach(std::shared_ptr<VirtioPCIWindow> w) {
    window = std::move(w);
    device = std::static_pointer_cast<VirtioSerialPCI>(window->device());
    bus.attach(host);
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    gic->onLevel = [this](bool level) { lines.push_back(level); };
    gic->onMSI = [this](uint64_t a, uint32_t v) {
      std::lock_guard guard(eventLock_);
      msis.emplace_back(a, v);
    };
    host->add(window, kSlot);
    for (auto& p : device->ports()) {
      std::string id = std::to_string(p->id());
      p->setOpenChangeHandler([this, id](bool open) {
        std::lock_guard guard(eventLock_);
        events_.push_back((open ? "open " : "closed ") + id);
      });
      p->setReceiveHandler([this, id](std::span<const uint8_t> data) {
        std::lock_guard guard(eventLock_);
        events_.push_back("recv " + id + " " + std::string(data.begin(), data.end()));
      });
    }
    driver = std::make_unique<testsupport::VirtioPCIDriver>(firmware, firmware.setUp(kSlot), ram);
  }

  std::mutex eventLock_;
  std::vector<std::string> events_;
  std::map<int, std::map<uint16_t, VirtQueueDriver::Chain>> posted_;
};

}  // namespace davoz::serialtest
