#pragma once
// Shared pieces of the virtio network tests: a connected back-end socket pair, test frames,
// and the mmio network card on fake guest RAM driven through its registers the way the Linux
// virtio-mmio driver does, with its interrupt line recorded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "base/Semaphore.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz::testing {

// The two ends of a back-end link; `device` goes to the card, `peer` plays the back end.
struct SocketPair {
  int device = -1, peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    device = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    closePeer();
    if (device >= 0) ::close(device);
  }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  // The next datagram the card sent, or nothing when none is waiting.
  std::optional<std::vector<uint8_t>> received() const {
    std::vector<uint8_t> buffer(70000);
    ssize_t n = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
  void send(const std::vector<uint8_t>& frame) const {
    ASSERT_EQ(::send(peer, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
};

// An Ethernet-looking frame of `length` bytes whose bytes differ from their neighbours.
inline std::vector<uint8_t> frame(size_t length, uint8_t seed = 1) {
  std::vector<uint8_t> f(length);
  for (size_t i = 0; i < length; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The receive header every delivered frame carries: all zero but num_buffers = 1.
inline const std::vector<uint8_t> kRxHeader{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};

// Waits until `done()` holds, checking every millisecond, for at most five seconds.
template <class Pred>
bool eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ends the receive thread of a card by closing the back end's end, and waits until the thread
// has let go of the engine, which only the card then holds (so guest RAM may go away).
inline bool endReceiveThread(SocketPair& sockets, const std::shared_ptr<VirtioNetCore>& core) {
  std::weak_ptr<VirtioNetCore> weak = core;
  sockets.closePeer();
  return eventually([&] { return weak.use_count() <= 1; });
}

// Whether a just started receive thread has taken hold of the engine.
inline bool receiveThreadRuns(const std::shared_ptr<VirtioNetCore>& core) {
  return eventually([&] { return core.use_count() >= 2; });
}

// A suspend record as lower-case hex, the form its fixtures are kept in.
inline std::string hexOf(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}
inline std::vector<uint8_t> bytesOfHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline const std::vector<uint8_t> kMAC{0x02, 0x48, 0x56, 0x0A, 0x0B, 0x0C};

// The network card a bus window carries.
inline VirtioNet& cardOf(VirtioMMIOWindow& window) { return static_cast<VirtioNet&>(*window.device()); }

struct NetRig {
  static constexpr uint64_t kRAM = 0x4000'0000;
  static constexpr uint64_t kSize = 0x40'0000;
  static constexpr uint64_t kBase = 0x0B01'0200;

  testsupport::FakeGuestRAM memory{kRAM, kSize};
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kSize, 23};
  SocketPair sockets;
  std::shared_ptr<VirtioNet> card;
  std::shared_ptr<VirtioMMIOWindow> window;  // the card on the bus
  std::mutex irqLock;
  std::vector<bool> irq;  // every level of the SPI line, in order
  base::Semaphore raised;  // signalled on every raise of the line
  std::shared_ptr<machinetest::LineLog> line = machinetest::LineLog::make();
  std::unique_ptr<testsupport::VirtQueueDriver> queues[2];

  explicit NetRig(std::vector<uint8_t> mac = kMAC) {
    line->onLevel = [this](bool level) {
      {
        std::lock_guard guard(irqLock);
        irq.push_back(level);
      }
      if (level) raised.signal();
    };
    card = VirtioNet::create(std::move(mac), sockets.device);
    window = VirtioMMIOWindow::make(memory, kBase, 3, card, line->line(3), virtioNetOnMMIO());
  }
  // A started receive thread must end before guest RAM goes.
  ~NetRig() {
    if (started) {
      EXPECT_TRUE(endReceiveThread(sockets, card->core()));
    }
  }

  void start() {
    started = true;
    card->start();
    EXPECT_TRUE(receiveThreadRuns(card->core()));
  }

  std::vector<bool> irqs() {
    std::lock_guard guard(irqLock);
    return irq;
  }

  uint64_t reg(uint64_t offset, int size = 4) { return window->read(offset, size); }
  void set(uint64_t offset, uint64_t value, int size = 4) { window->write(offset, size, value); }

  testsupport::VirtQueueDriver& setUpQueue(int index, uint16_t size = 8, bool ready = true) {
    queues[index] = std::make_unique<testsupport::VirtQueueDriver>(ram, size);
    testsupport::setUpMMIOQueue(*window, static_cast<uint32_t>(index), *queues[index], ready);
    return *queues[index];
  }

  // The Linux bring-up: reset, ACKNOWLEDGE, DRIVER, FEATURES_OK, both queues, DRIVER_OK.
  void bringUp() {
    using namespace virtiommio;
    set(Status, 0);
    set(Status, 1);
    set(Status, 3);
    set(Status, 11);
    setUpQueue(0);
    setUpQueue(1);
    set(Status, 15);
    std::lock_guard guard(irqLock);
    irq.clear();  // the reset's line drop
  }

  std::vector<testsupport::VirtQueueDriver::Used> used(int queue) {
    std::vector<testsupport::VirtQueueDriver::Used> all;
    while (auto u = queues[queue]->takeUsed()) all.push_back(*u);
    return all;
  }

  // The bytes the device wrote into a receive chain, its writable buffers joined in order.
  std::vector<uint8_t> written(const testsupport::VirtQueueDriver::Chain& chain) {
    std::vector<uint8_t> out;
    for (const auto& b : chain.buffers) {
      if (b.writable) out = concat(std::move(out), queues[0]->read(b));
    }
    return out;
  }

  bool started = false;
};

}  // namespace davoz::testing
