// MMIO exit round trips per second through HVMachine (guest load from a device, exit, route
// lookup, device read, register write, re-entry) against a bare Unicorn loop that does the least
// a monitor on the same emulator can: the same guest program in the same 16 MiB of RAM, the
// device address left unmapped so the load stops the engine through the unmapped-access hook, an
// empty memory-access hook so the PC is exact at the faulting load (as the stand-in's), no end
// address (the engine's exits mode with an empty list, as the stand-in runs: an unreachable
// `until` costs both sides a failed code-page lookup per start), and the closing HVC ending
// the run through the interrupt hook. The peer decodes the load's target register from the instruction, writes the
// value and steps past it; it has no locks, statistics, route table or device object.
// Both sides run interleaved, several rounds; prints the median rates and the median ratio with
// its range.
//
// Usage: mmio_exit_bench [loads per run (default 200000)] [rounds (default 7)] [ours|peer: run
//        only that side, for a profiler; pci: the device is a PCI function's BAR behind a PCI
//        memory window, against the same peer; ours-pci: only ours, behind the BAR]
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/PeerRounds.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/pci/PCIHost.h"

namespace {

constexpr uint64_t kRAM = 0x4000'0000;
constexpr uint64_t kRAMSize = 16 << 20;
constexpr uint64_t kDevice = 0x0A00'0000;

class NullDevice : public davoz::MMIODevice {
 public:
  uint64_t base() const override { return kDevice; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override { return 0x1234; }
  void write(uint64_t, int, uint64_t) override {}
};

class NullFunction : public davoz::PCIFunction {
 public:
  uint16_t vendorID() const override { return 0x1AF4; }
  uint16_t deviceID() const override { return 0x1000; }
  uint32_t classCode() const override { return 0xFF0000; }
  uint32_t subsystem() const override { return 0; }
  uint8_t interruptPin() const override { return 0; }
  davoz::PCIBars barSizes() const override { return {0x1000, 0, 0, 0, 0, 0}; }
  uint64_t barRead(int, uint64_t, int) override { return 0x1234; }
  void barWrite(int, uint64_t, int, uint64_t) override {}
};

std::vector<uint8_t> program() {
  std::ifstream in(std::string(MACHINE_GUEST_DIR) + "/read_loop.bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool behindPCI = false;

double machineRate(uint64_t loads) {
  static auto machine = [] {
    auto m = davoz::HVMachine::create(kRAM, 16, false, 1);
    if (behindPCI) {
      // Slot 1's BAR 0 at the device address, memory decode on, inside a window that starts
      // below it (so the window's own route is not the one taken).
      auto host = std::make_shared<davoz::PCIHost>();
      host->add(std::make_shared<NullFunction>(), 1);
      host->write((1 << 15) | 0x10, 4, kDevice);
      host->write((1 << 15) | 0x04, 2, 0x2);
      m->attach(host);
      m->attach(std::make_shared<davoz::PCIMemoryWindow>(*host, kDevice - 0x10'0000, 0x20'0000));
    } else {
      m->attach(std::make_shared<NullDevice>());
    }
    m->load(program(), kRAM);
    return m;
  }();
  auto start = std::chrono::steady_clock::now();
  machine->run(kRAM, loads, INT64_MAX, false);
  return static_cast<double>(loads) / since(start);
}

struct Bare {
  uc_engine* uc = nullptr;
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRAMSize);
  bool ended = false;

  Bare() {
    auto code = program();
    std::memcpy(ram.data(), code.data(), code.size());
    uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc);
    uc_mem_map_ptr(uc, kRAM, kRAMSize, UC_PROT_ALL, ram.data());
    uc_hook h;
    uc_hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&onAccess), this, 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED,
                reinterpret_cast<void*>(&onUnmapped), this, 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this, 1, 0);
    uc_ctl_exits_enable(uc);
  }
  ~Bare() { uc_close(uc); }

  static void onAccess(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}
  static bool onUnmapped(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) { return false; }
  static void onInterrupt(uc_engine* uc, uint32_t, void* self) {
    static_cast<Bare*>(self)->ended = true;
    uc_emu_stop(uc);
  }

  double rate(uint64_t loads) {
    uint64_t pc = kRAM, x0 = loads, done = 0;
    uc_reg_write(uc, UC_ARM64_REG_X0, &x0);
    ended = false;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      uc_emu_start(uc, pc, 0, 0, 0);
      if (ended) break;
      uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
      uint32_t insn;
      std::memcpy(&insn, ram.data() + (pc - kRAM), 4);
      uint64_t value = 0x1234;
      uc_reg_write(uc, UC_ARM64_REG_X0 + static_cast<int>(insn & 31), &value);
      pc += 4;
      ++done;
    }
    double t = since(start);
    if (done != loads) {
      std::fprintf(stderr, "bare loop: %llu loads of %llu\n", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(loads));
      std::exit(1);
    }
    return static_cast<double>(loads) / t;
  }
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t loads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::string only = argc > 3 ? argv[3] : "";
  behindPCI = only == "pci" || only == "ours-pci";
  if (only == "ours-pci") only = "ours";
  if (only == "ours" || only == "peer") {
    for (int i = 0; i < rounds; ++i) {
      double rate = only == "ours" ? machineRate(loads) : Bare().rate(loads);
      std::printf("%s: %.1f k/s\n", only.c_str(), rate / 1000);
    }
    return 0;
  }
  Bare bare;
  machineRate(1000);
  bare.rate(1000);
  auto r = base::testing::peerRounds(rounds, [&] { return machineRate(loads); }, [&] { return bare.rate(loads); });
  base::testing::printRounds("MMIO exit round trips", r, "k/s", 1000);
  return 0;
}
