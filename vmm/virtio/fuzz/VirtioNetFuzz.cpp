// The network card's ring handling as a guest could drive it: the input fills a small guest RAM
// holding both queues' descriptor tables, available rings and buffers; the card delivers frames
// into the receive queue and drains the transmit queue onto its socket.
//
// Input: byte 0 bits 0-2 receive queue size exponent, bits 3-5 transmit queue size exponent;
// byte 1 receive available index; byte 2 transmit available index; bytes 3-4 frame length
// (little-endian, at most 2048); then the RAM image. The rings sit at fixed places so most
// inputs reach the chain walks.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vmm/testsupport/FuzzRAM.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace {

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 0x4000;
constexpr uint64_t kRxDesc = 0x0000, kRxAvail = 0x0800, kRxUsed = 0x0A00;
constexpr uint64_t kTxDesc = 0x1000, kTxAvail = 0x1800, kTxUsed = 0x1A00;

using RAM = davoz::fuzz::FuzzRAM<kBase, kSize>;

struct Sockets {
  int device = -1, peer = -1;
  Sockets() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
      device = fds[0];
      peer = fds[1];
    }
  }
};

void program(davoz::VirtioMMIOWindow& d, uint32_t index, uint32_t size, uint64_t desc, uint64_t avail,
             uint64_t used) {
  using namespace davoz::virtiommio;
  d.write(QueueSel, 4, index);
  d.write(QueueNum, 4, size);
  d.write(QueueDescLow, 4, kBase + desc);
  d.write(QueueDriverLow, 4, kBase + avail);
  d.write(QueueDeviceLow, 4, kBase + used);
  d.write(QueueReady, 4, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sockets sockets;
  if (size < 5 || sockets.device < 0) return 0;
  RAM ram;
  std::memcpy(ram.bytes.data(), data + 5, std::min(size - 5, kSize));
  const uint32_t rxSize = 1u << (data[0] & 7), txSize = 1u << ((data[0] >> 3) & 7);
  ram.bytes[kRxAvail + 2] = data[1];
  ram.bytes[kRxAvail + 3] = 0;
  ram.bytes[kTxAvail + 2] = data[2];
  ram.bytes[kTxAvail + 3] = 0;
  const size_t frameLength = std::min<size_t>(data[3] | data[4] << 8, 2048);

  auto card = davoz::VirtioNet::create({2, 0x48, 0x56, 0, 0, 1}, sockets.device);
  auto device = davoz::VirtioMMIOWindow::make(ram, 0x0B01'0200, 3, card, {}, davoz::virtioNetOnMMIO());
  program(*device, 0, rxSize, kRxDesc, kRxAvail, kRxUsed);
  program(*device, 1, txSize, kTxDesc, kTxAvail, kTxUsed);
  device->write(davoz::virtiommio::Status, 4, 15);

  std::vector<uint8_t> frame(frameLength, 0x5A);
  for (uint32_t i = 0; i <= rxSize; ++i) card->core()->deliver(frame);
  device->write(davoz::virtiommio::QueueNotify, 4, 1);

  // Every datagram the card sent is a whole frame within the Ethernet payload limits.
  std::vector<uint8_t> buffer(70000);
  for (;;) {
    ssize_t n = ::recv(sockets.peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) break;
    if (n < 14 || n > 65535) __builtin_trap();
  }
  return 0;
}
