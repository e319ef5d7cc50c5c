// The doorbells over guest memory the input controls: a running controller whose command ring,
// event ring and (optionally) enumerated slots sit at fixed places in a small guest RAM, then a
// stream of records from the input: raw RAM writes (hostile rings, contexts, Link TRBs), command
// TRBs, transfer TRBs on EP0 or the interrupt endpoint with their doorbells, register accesses,
// host input calls and ERDP moves. The harness consumes events like a driver so rings keep moving.
//
// Input: byte 0 flags (bit 0 game devices, bit 1 enumerate every port first), then records:
// kind byte, then per kind (kind % 6):
//   0 RAM write: slot (2) + 16 bytes;  1 command: 16 bytes;  2 transfer: slot (1), DCI (1),
//   fix-up (1), 16 bytes (fix-up bit 0 moves the parameter into the data area);
//   3 register access: offset (2), size (1, bit 7 = read), value (8);  4 host input: op (1), 4 bytes;
//   5 ERDP write: index (1), EHB (1).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vmm/testsupport/FuzzRAM.h"
#include "vmm/usb/XHCIController.h"

namespace {

using namespace davoz::xhci;

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 0x40000;
constexpr uint64_t kDCBAA = kBase, kCommands = kBase + 0x1000, kERST = kBase + 0x2000,
                   kEvents = kBase + 0x3000, kInput = kBase + 0x6000, kData = kBase + 0x20000;
constexpr int kCommandTRBs = 256, kEventTRBs = 64, kRingTRBs = 256;
constexpr uint64_t output(int slot) { return kBase + 0x4000 + 0x400 * uint64_t(slot); }
constexpr uint64_t ring(int slot, int dci) { return kBase + (dci == 1 ? 0x8000 : 0x10000) + 0x1000 * uint64_t(slot - 1); }

using RAM = davoz::fuzz::FuzzRAM<kBase, kSize>;

using davoz::fuzz::Input;
using davoz::fuzz::le;

void put(RAM& ram, uint64_t gpa, uint64_t v, int n) {
  if (auto p = ram.hostPointer(gpa, n)) {
    for (int i = 0; i < n; ++i) (*p)[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

uint64_t get(RAM& ram, uint64_t gpa, int n) {
  auto p = ram.hostPointer(gpa, n);
  return p ? le(*p, n) : 0;
}

struct Harness {
  RAM ram;
  davoz::XHCIController xhci;
  int cmdIdx = 0;
  int ringIdx[5][4] = {};
  int evIdx = 0;
  bool evCycle = true;

  explicit Harness(bool game) : xhci(ram, game) {}

  void reg(uint64_t offset, uint64_t value, int size = 4) { xhci.barWrite(0, offset, size, value); }

  void trb(uint64_t at, uint64_t p, uint32_t status, uint32_t control) {
    put(ram, at, p, 8);
    put(ram, at + 8, status, 4);
    put(ram, at + 12, control | 1, 4);
  }

  void command(uint64_t p, uint32_t status, uint32_t control) {
    if (cmdIdx >= kCommandTRBs) return;
    trb(kCommands + 16 * uint64_t(cmdIdx++), p, status, control);
    reg(reg::DOORBELL0, 0);
  }

  void consume() {
    for (int n = 0; n < kEventTRBs; ++n) {
      uint64_t at = kEvents + 16 * uint64_t(evIdx);
      if (((get(ram, at + 12, 4) & 1) != 0) != evCycle) break;
      if (++evIdx == kEventTRBs) evIdx = 0, evCycle = !evCycle;
    }
    reg(reg::ERDP, kEvents + 16 * uint64_t(evIdx) | 8, 8);
  }

  void start() {
    reg(reg::CONFIG, 8);
    reg(reg::DCBAAP, kDCBAA, 8);
    reg(reg::CRCR, kCommands | 1, 8);
    put(ram, kERST, kEvents, 8);
    put(ram, kERST + 8, kEventTRBs, 4);
    reg(reg::ERSTSZ, 1);
    reg(reg::ERDP, kEvents, 8);
    reg(reg::ERSTBA, kERST, 8);
    reg(reg::IMAN, 2);
    reg(reg::USBCMD, usbcmd::rs | usbcmd::inte);
    for (int p = 1; p <= xhci.numPorts(); ++p) reg(reg::PORTSC0 + 0x10 * uint64_t(p - 1), portsc::pr);
    consume();
  }

  void enumerate() {
    // One slot per device, on the USB 2 ports; the USB 3 port stays empty.
    for (int s = 1; s <= xhci.usb2Ports(); ++s) {
      put(ram, kDCBAA + 8 * uint64_t(s), output(s), 8);
      command(0, 0, trb::enableSlot << 10);
      std::memset(*ram.hostPointer(kInput, 0x440), 0, 0x440);
      put(ram, kInput + 4, 3, 4);
      put(ram, kInput + 32 + 4, uint64_t(s) << 16, 4);
      put(ram, kInput + 64 + 8, ring(s, 1) | 1, 8);
      command(kInput, 0, trb::addressDevice << 10 | uint32_t(s) << 24);
      put(ram, kInput + 4, 1 | 1 << 3, 4);
      put(ram, kInput + 32 + 32 * 3 + 8, ring(s, 3) | 1, 8);
      command(kInput, 0, trb::configureEndpoint << 10 | uint32_t(s) << 24);
      // SET_CONFIGURATION(1) so that reports flow.
      transfer(s, 1, 0x0000'0000'0001'0900ull, 8, trb::setupStage << 10 | trb::idt);
      transfer(s, 1, 0, 0, trb::statusStage << 10 | trb::ioc | 1u << 16);
      reg(reg::DOORBELL0 + 4 * uint64_t(s), 1);
      consume();
    }
  }

  void transfer(int slot, int dci, uint64_t p, uint32_t status, uint32_t control) {
    int& idx = ringIdx[slot][dci == 1 ? 0 : 1];
    if (idx >= kRingTRBs) return;
    trb(ring(slot, dci) + 16 * uint64_t(idx++), p, status, control);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Harness h((data[0] & 1) != 0);
  h.start();
  if (data[0] & 2) h.enumerate();
  Input in{data, size, 1};
  uint8_t kind;
  while (in.take(&kind, 1)) {
    switch (kind % 6) {
      case 0: {
        uint8_t raw[18];
        if (!in.take(raw, sizeof raw)) return 0;
        size_t slot = le(raw, 2) % (kSize / 16);
        std::memcpy(h.ram.bytes.data() + 16 * slot, raw + 2, 16);
        break;
      }
      case 1: {
        uint8_t raw[16];
        if (!in.take(raw, sizeof raw)) return 0;
        h.command(le(raw, 8), static_cast<uint32_t>(le(raw + 8, 4)), static_cast<uint32_t>(le(raw + 12, 4)));
        break;
      }
      case 2: {
        uint8_t raw[19];
        if (!in.take(raw, sizeof raw)) return 0;
        int slot = 1 + raw[0] % 4;
        int dci = (raw[1] & 1) ? 3 : 1;
        uint64_t p = le(raw + 3, 8);
        if (raw[2] & 1) p = kData + p % (kBase + kSize - kData - 0x1000);
        h.transfer(slot, dci, p, static_cast<uint32_t>(le(raw + 11, 4)), static_cast<uint32_t>(le(raw + 15, 4)));
        h.reg(reg::DOORBELL0 + 4 * uint64_t(slot), (raw[1] & 0x80) ? raw[1] & 0x1F : uint64_t(dci));
        break;
      }
      case 3: {
        uint8_t raw[11];
        if (!in.take(raw, sizeof raw)) return 0;
        static constexpr int kSizes[] = {1, 2, 4, 8};
        uint64_t offset = le(raw, 2) % 0x2100;
        int width = kSizes[raw[2] % 4];
        if (raw[2] & 0x80) {
          h.xhci.barRead(0, offset, width);
        } else {
          h.reg(offset, le(raw + 3, 8), width);
        }
        break;
      }
      case 4: {
        uint8_t raw[5];
        if (!in.take(raw, sizeof raw)) return 0;
        int a = static_cast<int8_t>(raw[1]), b = static_cast<int8_t>(raw[2]);
        switch (raw[0] % 6) {
          case 0: h.xhci.sendKey(raw[1], raw[2] & 1); break;
          case 1: h.xhci.sendHIDKey(raw[1], raw[2] & 1); break;
          case 2: h.xhci.sendPointer(a * 300, b * 300, raw[3]); break;
          case 3: h.xhci.sendWheel(a * 3); break;
          case 4: h.xhci.sendRelative(a, b, raw[3], static_cast<int8_t>(raw[4])); break;
          case 5: {
            davoz::GamepadReport g;
            g.buttons = static_cast<uint16_t>(raw[1] | raw[2] << 8);
            g.hat = raw[3] % 9;
            g.lx = static_cast<int16_t>(a * 256);
            g.rt = raw[4];
            h.xhci.sendGamepad(g);
            break;
          }
        }
        break;
      }
      case 5: {
        uint8_t raw[2];
        if (!in.take(raw, sizeof raw)) return 0;
        h.reg(reg::ERDP, kEvents + 16 * uint64_t(raw[0] % kEventTRBs) | (raw[1] & 8), 8);
        break;
      }
    }
    h.consume();
  }
  return 0;
}
