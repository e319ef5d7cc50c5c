#include "pivla/UEFIBoot.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "pivla/ExitPath.h"
#include "pivla/RunnerConsole.h"
#include "pivla/RunnerState.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/machine/PL011.h"

namespace pivla {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int ramMiB() {
  auto text = env("HV_MEM");
  if (!text || text->empty()) return 4096;
  char* end = nullptr;
  long v = std::strtol(text->c_str(), &end, 10);
  if (*end != '\0' || v <= 0 || v > (1 << 20)) return 4096;
  return static_cast<int>(v);
}

}  // namespace

void bootUEFIGuest(const std::vector<std::string>& args) {
  // 1-2. Firmware files, RAM and vCPUs.
  const std::string code = args.size() > 0 ? args[0] : defaultUEFICode;
  std::string vars = args.size() > 1 ? args[1] : defaultUEFIVars;
  if (auto hvVars = env("HV_VARS"); hvVars && fileExists(*hvVars)) vars = *hvVars;
  const int cpus = davoz::HVMachine::cpuCountFromEnvironment(2);

  std::shared_ptr<davoz::HVMachine> machine;
  davoz::UEFIEntry entry;
  try {
    // 3. The machine, on this thread: it becomes vCPU 0.
    machine = davoz::HVMachine::create(0x4000'0000, ramMiB(), true, cpus);
    std::fprintf(stderr, "vCPU sayısı: %d (GIC: %s)\n", machine->cpuCount(), machine->gicInfo().c_str());

    // 4. The console UART and its input pump.
    auto uart = std::make_shared<davoz::PL011>(davoz::HVMachine::Map::uart, writeConsoleByte);
    std::weak_ptr<davoz::HVMachine> weak = machine;
    uart->onIRQChange = [weak](bool level) {
      if (auto m = weak.lock()) raiseConsoleIRQ(level, *m);
    };
    machine->attach(uart);
    // At a terminal, keys go to the firmware as typed: Enter as CR, Ctrl-C as a byte, no local
    // echo. The exit path puts the terminal back.
    makeTerminalRaw();
    std::thread(pumpStdinToConsole, uart).detach();

    // 5. The window's display, keyboard, tablet, framebuffer and USB controller are created here
    // in window mode.

    // 6. The board.
    entry = davoz::prepareUEFI(machine, code, vars, env("HV_ISO"), "", nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "HATA: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(2);
  }

  // 7-9, 11-12: resuming a suspend image, the agent bridge, the control FIFO, the suspend
  // request observer and the host power observers start here.

  // 10.
  {
    std::lock_guard<std::mutex> lock(machineLock);
    currentMachine = machine;
  }

  // 13.
  std::fprintf(stderr, "UEFI giriş=0x%" PRIx64 " dtb=0x%" PRIx64 "\n", entry.entry, entry.dtb);

  // 15-16.
  davoz::HVMachine::Stop stop;
  try {
    stop = machine->run(entry.entry, entry.dtb, headlessExitLimit, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "HATA: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(2);
  }
  std::fprintf(stderr, "\n[uefi durdu: %s]\n", stop.toString().c_str());
  finishAndExit(stop.kind == davoz::HVMachine::Stop::Kind::reset ? 10 : 0);
}

}  // namespace pivla
