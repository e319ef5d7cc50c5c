// Guest instructions through the exit path: stores and loads of every size and register into
// the board's devices (syndrome decoding in handleDataAbort), system-register reads and writes
// of any encoding (the system-register decode), and raw instruction words in between, run on a
// real vCPU. Every input ends in a stop or a refused exit (HVError), never a crash.
//
// Input: 4 bytes per instruction, kind in byte 0 (% 4): 0 a raw word from bytes 0-3 (branch,
// exception and system words are left out so that every program runs straight to its end);
// 1 a load or store with an unsigned offset into the UART (X1) or the clock (X2): size, load
// bit and base from byte 1, register from byte 2, offset from byte 3; 2 MRS or MSR of the
// encoding in bytes 1-3; 3 a pair, pre-indexed or register-offset access to a device (no
// syndrome). The program starts with X1 and X2 at the devices and ends in HVC #0.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"
#include "vmm/machine/PL031.h"

using namespace davoz;

namespace {

constexpr uint64_t kRAM = 0x4000'0000;
constexpr uint64_t kUART = 0x0900'0000, kRTC = 0x0901'0000;

uint32_t movz(unsigned rd, uint32_t imm16, unsigned shift) {
  return 0xD2800000u | (shift / 16) << 21 | imm16 << 5 | rd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * 256) return 0;
  std::vector<uint32_t> words{movz(1, kUART >> 16, 16), movz(2, kRTC >> 16, 16)};
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint8_t* b = data + i;
    switch (b[0] % 4) {
      case 0: {
        uint32_t w = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        if (((w >> 26) & 7) == 5) break;
        words.push_back(w);
        break;
      }
      case 1: {
        const uint32_t sizeBits = b[1] & 3, load = (b[1] >> 2) & 1, rn = (b[1] & 8) ? 2 : 1;
        words.push_back(sizeBits << 30 | 0x39000000u | load << 22 | uint32_t(b[3]) << 10 | rn << 5 |
                        (b[2] & 31u));
        break;
      }
      case 2: {
        const uint32_t read = b[1] & 1, op0 = 2 | ((b[1] >> 1) & 1), op1 = (b[1] >> 2) & 7;
        const uint32_t crn = b[2] & 15, crm = b[2] >> 4, op2 = b[3] & 7, rt = b[3] >> 3;
        words.push_back(0xD5000000u | read << 21 | op0 << 19 | op1 << 16 | crn << 12 | crm << 8 |
                        op2 << 5 | rt);
        break;
      }
      case 3: {
        const uint32_t rn = (b[1] & 1) ? 2 : 1, rt = b[2] & 31, rt2 = b[3] & 31;
        switch ((b[1] >> 1) % 3) {
          case 0: words.push_back(0xA9000000u | ((b[1] >> 3) & 1) << 22 | rt2 << 10 | rn << 5 | rt); break;
          case 1: words.push_back(0xF8000C00u | ((b[1] >> 3) & 1) << 22 | (b[3] & 0x1Fu) << 12 | rn << 5 | rt); break;
          default: words.push_back(0xF8206800u | ((b[1] >> 3) & 1) << 22 | 31u << 16 | rn << 5 | rt); break;
        }
        break;
      }
    }
  }
  words.push_back(0xD4000002u);  // HVC #0
  auto machine = HVMachine::create(kRAM, 1, false, 1);
  machine->attach(std::make_shared<PL011>(kUART));
  machine->attach(std::make_shared<PL031>(kRTC, [] { return std::chrono::system_clock::time_point{}; }));
  machine->loadWords(words, kRAM);
  try {
    machine->run(kRAM, 0, 4096, false);
  } catch (const HVError&) {
  }
  return 0;
}
