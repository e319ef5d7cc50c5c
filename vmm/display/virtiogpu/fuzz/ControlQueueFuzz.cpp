// The virtio-gpu PCI device's control queue with guest-chosen requests: every command, with
// hostile lengths, counts, rectangles and page lists, in chains split at hostile places. The
// input is a list of records: u16 length, u8 shape, then the request bytes. A record's request
// is written into guest RAM; page lists in it may point anywhere, including into the rings.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/testsupport/FuzzRAM.h"

namespace {

using namespace davoz;

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 1 << 20;
constexpr uint64_t kDesc = kBase, kAvail = kBase + 0x1000, kUsed = kBase + 0x2000;
constexpr uint64_t kData = kBase + 0x10000;
constexpr uint16_t kQueue = 16;

void put(fuzz::FuzzRAM<kBase, kSize>& ram, uint64_t gpa, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) ram.bytes[gpa - kBase + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* ram = new fuzz::FuzzRAM<kBase, kSize>();
  std::fill(ram->bytes.begin(), ram->bytes.end(), 0);
  const VirtioGPUSettings settings{.layout = VirtioPCILayout::compact, .blob = true};
  auto gpu = VirtioGPU::make(800, 600, 96, false, false, settings, nullptr);
  gpu->setFrameSink(davoz::FrameSink::calling([](std::span<const uint8_t> p, int w, int h) {
    // Touch the whole frame so ASan sees any overrun.
    volatile uint8_t sink = 0;
    if (!p.empty()) sink = p[p.size() - 1];
    (void)sink;
    if (p.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) __builtin_trap();
  }));
  // Negotiate VERSION_1, EDID and RESOURCE_BLOB through the common configuration.
  auto function = VirtioPCIWindow::make(*ram, gpu, {}, VirtioGPUPCI::placement(*gpu, settings, false, 0x030000));
  auto& t = function->transport();
  t.barWrite(0, 8, 4, 0);
  t.barWrite(0, 12, 4, 0x0A);
  t.barWrite(0, 8, 4, 1);
  t.barWrite(0, 12, 4, 1);
  t.barWrite(0, 20, 1, 1 | 2 | 8);
  t.barWrite(0, 22, 2, 0);
  t.barWrite(0, 24, 2, kQueue);
  t.barWrite(0, 32, 8, kDesc);
  t.barWrite(0, 40, 8, kAvail);
  t.barWrite(0, 48, 8, kUsed);
  t.barWrite(0, 28, 2, 1);
  t.barWrite(0, 20, 1, 1 | 2 | 4 | 8);
  if (data[0] == 0xFF && size > 1) gpu->setFlipPacing(true);

  uint16_t availIdx = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    size_t len = data[at] | data[at + 1] << 8;
    uint8_t shape = data[at + 2];
    at += 3;
    len = std::min(len, size - at);
    if (len > 0x8000) len = 0x8000;
    std::memcpy(ram->bytes.data() + (kData - kBase), data + at, len);
    at += len;
    // Shape bits: split the request in two at a hostile place, mark the first descriptor
    // writable, give no response buffer, loop the chain.
    uint16_t head = static_cast<uint16_t>((availIdx * 3) % kQueue);
    uint64_t split = (shape & 1) ? (shape >> 4) * 3 : len;
    if (split > len) split = len;
    uint16_t d0 = head, d1 = (head + 1) % kQueue, d2 = (head + 2) % kQueue;
    uint64_t resp = kData + 0x9000;
    auto desc = [&](uint16_t i, uint64_t addr, uint32_t l, uint16_t flags, uint16_t next) {
      uint64_t g = kDesc + 16 * i;
      put(*ram, g, addr, 8);
      put(*ram, g + 8, l, 4);
      put(*ram, g + 12, flags, 2);
      put(*ram, g + 14, next, 2);
    };
    uint16_t w0 = (shape & 2) ? 2 : 0;
    desc(d0, kData, static_cast<uint32_t>(split), w0 | 1, d1);
    desc(d1, kData + split, static_cast<uint32_t>(len - split), 1, (shape & 8) ? d0 : d2);
    desc(d2, resp, (shape & 4) ? 0 : 2048, 2, 0);
    put(*ram, kAvail + 4 + 2 * (availIdx % kQueue), d0, 2);
    ++availIdx;
    put(*ram, kAvail + 2, availIdx, 2);
    t.barWrite(0, 0x3000, 2, 0);
    if (shape & 0x80) gpu->vsyncTick();
  }
  gpu->setFlipPacing(false);
  return 0;
}
