// Frames per second through the virtio network card against a bare send/recv loop on the same
// kind of socket pair (AF_UNIX SOCK_SEQPACKET, 1 MiB send and receive buffers on both sides),
// for 64- and 1500-byte frames. Both sides run interleaved, several rounds; each row prints the
// median rates and the median ratio with its range.
//
// Transmit: the guest posts a batch of chains and notifies once; the device sends each frame on
// its socket and the back end reads the batch. Bare: the same batch sent and read directly.
// Receive: the back end sends a batch; the device's receive thread delivers it into posted
// guest buffers and the guest reposts them. Bare: a reader thread receives the batch into one
// buffer. Both sides of each pair wait per batch in the same way.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "base/Semaphore.h"
#include "base/testing/PeerRounds.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

using namespace davoz;

namespace {

constexpr uint64_t kRAM = 0x4000'0000;
constexpr uint64_t kRAMSize = 8 << 20;
constexpr uint16_t kQueueSize = 256;
constexpr int kBatch = 64;

class RAM : public GuestMemory {
 public:
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override {
    if (length < 0 || gpa < kRAM) return std::nullopt;
    uint64_t rel = gpa - kRAM;
    if (rel > kRAMSize || kRAMSize - rel < static_cast<uint64_t>(length)) return std::nullopt;
    return bytes.data() + rel;
  }
  void put(uint64_t gpa, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[gpa - kRAM + static_cast<uint64_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kRAMSize);
};

struct Pair {
  int device, peer;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
    device = fds[0];
    peer = fds[1];
    int size = 1 << 20;
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  ~Pair() {
    ::close(device);
    if (peer >= 0) ::close(peer);
  }
};

// One split ring in RAM whose descriptor i always points at buffer i.
struct Ring {
  uint64_t desc, avail, used, buffers;
  uint32_t bufferSize;
  uint16_t availIdx = 0;
  uint16_t nextHead = 0;

  Ring(RAM& ram, uint64_t at, uint32_t size, bool writable) : bufferSize(size) {
    desc = at;
    avail = desc + 16 * kQueueSize;
    used = avail + 0x1000;
    buffers = used + 0x1000;
    for (uint16_t i = 0; i < kQueueSize; ++i) {
      uint64_t d = desc + 16ull * i;
      ram.put(d, buffers + uint64_t{i} * size, 8);
      ram.put(d + 8, size, 4);
      ram.put(d + 12, writable ? VirtQueue::WRITE : 0, 2);
    }
  }
  void program(VirtioMMIOWindow& device, uint32_t index) {
    davoz::testsupport::setUpMMIOQueue(device, index, kQueueSize, desc, avail, used);
  }
  // Makes the next `n` descriptors available (with `length` when given) and publishes them.
  void offer(RAM& ram, int n, uint32_t length = 0) {
    for (int i = 0; i < n; ++i) {
      uint16_t head = nextHead++ % kQueueSize;
      if (length) ram.put(desc + 16ull * head + 8, length, 4);
      ram.put(avail + 4 + 2ull * (availIdx % kQueueSize), head, 2);
      ++availIdx;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ram.put(avail + 2, availIdx, 2);
  }
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void drain(int fd, int n, std::vector<uint8_t>& buffer) {
  for (int i = 0; i < n; ++i) {
    if (::recv(fd, buffer.data(), buffer.size(), 0) <= 0) std::abort();
  }
}

double bareFPS(size_t frameSize, int frames) {
  Pair p;
  std::vector<uint8_t> frame(frameSize, 0x42), buffer(65536);
  auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < frames; done += kBatch) {
    for (int i = 0; i < kBatch; ++i) {
      if (::send(p.device, frame.data(), frame.size(), 0) < 0) std::abort();
    }
    drain(p.peer, kBatch, buffer);
  }
  return frames / seconds(std::chrono::steady_clock::now() - start);
}

double virtioTxFPS(size_t frameSize, int frames) {
  Pair p;
  RAM ram;
  auto card = VirtioNet::create({2, 0x48, 0x56, 0, 0, 1}, p.device);
  auto device = VirtioMMIOWindow::make(ram, 0x0B01'0200, 3, card, {}, virtioNetOnMMIO());
  Ring tx(ram, kRAM + 0x10'0000, static_cast<uint32_t>(12 + frameSize), false);
  tx.program(*device, 1);
  device->write(virtiommio::Status, 4, 15);
  std::vector<uint8_t> buffer(65536);
  auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < frames; done += kBatch) {
    tx.offer(ram, kBatch);
    device->write(virtiommio::QueueNotify, 4, 1);
    drain(p.peer, kBatch, buffer);
  }
  return frames / seconds(std::chrono::steady_clock::now() - start);
}

double bareRxFPS(size_t frameSize, int frames) {
  Pair p;
  base::Semaphore batchDone;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65536);
    for (int n = 1; n <= frames; ++n) {
      if (::recv(p.device, buffer.data(), buffer.size(), 0) <= 0) std::abort();
      if (n % kBatch == 0) batchDone.signal();
    }
  });
  std::vector<uint8_t> frame(frameSize, 0x42);
  auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < frames; done += kBatch) {
    for (int i = 0; i < kBatch; ++i) ::send(p.peer, frame.data(), frame.size(), 0);
    batchDone.wait();
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  reader.join();
  return frames / seconds(elapsed);
}

double virtioRxFPS(size_t frameSize, int frames) {
  Pair p;
  RAM ram;
  auto line = machinetest::LineLog::make();
  auto card = VirtioNet::create({2, 0x48, 0x56, 0, 0, 1}, p.device);
  auto device = VirtioMMIOWindow::make(ram, 0x0B01'0200, 3, card, line->line(3), virtioNetOnMMIO());
  Ring rx(ram, kRAM + 0x10'0000, 1526, true);
  rx.program(*device, 0);
  device->write(virtiommio::Status, 4, 15);
  // Frames are counted in the used ring: the device raises the interrupt once per batch it
  // received from the socket (up to 32 frames), not once per frame.
  uint64_t delivered = 0;
  uint16_t usedSeen = 0;
  base::Semaphore batchDone;
  line->onLevel = [&](bool level) {
    if (!level) return;
    const uint8_t* idx = ram.bytes.data() + (rx.used + 2 - kRAM);
    const uint16_t used = static_cast<uint16_t>(idx[0] | idx[1] << 8);
    const uint64_t before = delivered;
    delivered += static_cast<uint16_t>(used - usedSeen);
    usedSeen = used;
    for (uint64_t n = before / kBatch; n < delivered / kBatch; ++n) batchDone.signal();
  };
  rx.offer(ram, 2 * kBatch);
  card->start();
  std::vector<uint8_t> frame(frameSize, 0x42);
  auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < frames; done += kBatch) {
    for (int i = 0; i < kBatch; ++i) ::send(p.peer, frame.data(), frame.size(), 0);
    batchDone.wait();
    rx.offer(ram, kBatch);  // repost the batch just consumed
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Close the back end's end and wait for the receive thread to let go of guest RAM.
  ::close(p.peer);
  p.peer = -1;
  while (card->core().use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return frames / seconds(elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  for (size_t size : {size_t{64}, size_t{1500}}) {
    const int frames = kBatch * (size == 64 ? 3200 : 1600);  // whole batches
    const std::string label = std::to_string(size) + "-byte frames, ";
    if (only.empty() || only == "transmit") {
      auto tx = base::testing::peerRounds(rounds, [&] { return virtioTxFPS(size, frames); },
                                          [&] { return bareFPS(size, frames); });
      base::testing::printRounds(label + "transmit", tx, "kfps", 1000);
    }
    if (only.empty() || only == "receive") {
      auto rx = base::testing::peerRounds(rounds, [&] { return virtioRxFPS(size, frames); },
                                          [&] { return bareRxFPS(size, frames); });
      base::testing::printRounds(label + "receive", rx, "kfps", 1000);
    }
  }
  return 0;
}
