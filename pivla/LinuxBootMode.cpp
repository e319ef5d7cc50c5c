// Settings: the RAM and vCPUs of the configuration read at start (512 MiB and 1 by default)
// and the board it describes (LinuxBoard). Threads: the
// build and vCPU 0 run on the calling thread (a boot thread, with or without a window); the
// console input pump is a thread of its own that the exit path stops. With a window the build hands the display,
// keyboard and tablet to the main thread and waits until the window has taken them.
#include "pivla/LinuxBootMode.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <atomic>
#include <thread>

#include "base/Log.h"
#include "base/FileBytes.h"
#include "pivla/BridgeAgentLink.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/BootFiles.h"
#include "pivla/ProcessExit.h"
#include "pivla/RunnerConsole.h"
#include "pivla/RunnerState.h"
#include "pivla/control/ControlFIFO.h"
#include "pivla/control/GuestPause.h"
#include "pivla/agent/AgentStartup.h"
#include "pivla/control/SuspendResume.h"
#include "pivla/window/WindowMode.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/hypervisor/ExceptionEntry.h"
#include "vmm/assembly/LinuxBoard.h"
#include "vmm/machine/MachineSuspend.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/runner/LinuxSuspend.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"
#include "vmm/virtio/VirtioBlock.h"

namespace pivla {

namespace {

// The display's frame sink until a window replaces it: frames 1, 50, 100, ... are logged.
void countLinuxFrame(int width, int height, std::atomic<int64_t>& counter) {
  const int64_t n = ++counter;
  if (n == 1 || n % 50 == 0) base::logLine(base::format("[gpu kare #%lld %dx%d]", static_cast<long long>(n), width, height));
}

[[noreturn]] void fail(RunnerState& run, int status, const std::string& error) {
  restoreTerminalAtExit();
  base::logError(base::LogTag::none, base::format("HATA: %s", error.c_str()));
  run.exit(status);
}

// SIGTERM is blocked in every thread (the entry blocked it before any existed); this thread
// takes it, syncs the disk and restores the terminal, then lets the signal end the process with
// the status it always had. The machine has no power button a Linux guest here would hear.
[[noreturn]] void endOnSIGTERM(RunnerState& run, const std::weak_ptr<davoz::VirtioBlk>& disk) {
  // The guest stops before the disk is synced, so that no write follows the sync.
  run.beginExit();
  if (auto blk = disk.lock()) blk->snapshotQuiesce();
  restoreTerminalAtExit();
  base::logLine("\n[SIGTERM: disk eşitlendi, kapatılıyor]");
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTERM);
  std::_Exit(128 + SIGTERM);
}

void takeSIGTERM(RunnerState& run, std::weak_ptr<davoz::VirtioBlk> disk) {
  run.ownThread(std::make_shared<OwnedThread>("sigterm", [&run, disk](const OwnedThread::StopToken& stop) {
    takeSIGTERMUntilStopped(stop, [&run, disk] { endOnSIGTERM(run, disk); });
  }));
}

}  // namespace

void bootLinuxGuest(RunnerSession& session, const std::vector<std::string>& args, const RunnerConfig& config) {
  RunnerState& run = session.state();
  std::optional<std::vector<uint8_t>> kernel;
  if (!args.empty()) {
    if (auto why = unreadableReason(args[0])) {
      base::logError(base::LogTag::none, base::format("HATA: çekirdek okunamadı: %s: %s", args[0].c_str(), why->c_str()));
    } else {
      kernel = base::readFileBytes(args[0]);
    }
  }
  if (!kernel) {
    std::printf("kullanım: pivla linux <ARM64 Image> [initrd] [cmdline]\n");
    run.exit(ExitStatus::usage);
  }
  std::optional<std::vector<uint8_t>> initrd;
  if (args.size() > 1) {
    // Booting without the initrd that was asked for only ends in the kernel's panic.
    if (auto why = unreadableReason(args[1])) fail(run, ExitStatus::buildFailed, "initrd okunamadı: " + args[1] + ": " + *why);
    initrd = base::readFileBytes(args[1]);
    if (!initrd) fail(run, ExitStatus::buildFailed, "initrd okunamadı: " + args[1]);
  }
  const std::string cmdline = args.size() > 2 ? args[2] : defaultLinuxCmdline();

  // A kernel cannot run without its own exception vectors.
  if (!hypervisor::ExceptionEntry::get())
    fail(run, ExitStatus::buildFailed,
         "Linux çalıştırılamaz: konuk istisnaları konuğa iletilemiyor (" +
             hypervisor::ExceptionEntry::problem() + ")");

  const davoz::BoardSpec& spec = config.board;
  const bool windowMode = spec.display.window;
  std::shared_ptr<davoz::HVMachine> machine;
  uint64_t entry = 0, dtb = 0;
  std::shared_ptr<davoz::LinuxBoard> board;
  try {
    machine = davoz::HVMachine::create(davoz::VirtMap::ram, config.memoryMiB, true, config.cpus,
                                       config.monitor);
    const bool tty = makeTerminalRaw();

    // Until a window takes the display over, its frames are only counted.
    auto frames = std::make_shared<std::atomic<int64_t>>(0);
    board = davoz::LinuxBoard::build(machine, spec, davoz::FrameSink::calling([frames](std::span<const uint8_t>, int w, int h) {
                                       countLinuxFrame(w, h, *frames);
                                     }), run.console().sink());
    run.ownThread(std::make_shared<OwnedThread>("console-in", [uart = board->console(), tty](const OwnedThread::StopToken& stop) {
      pumpStdinToConsole(uart, tty ? 0 : 0.0005, stop);
    }));
    if (windowMode) {
      BootHandOver& handOver = session.bootHandOver();
      handOver.display = board->display().gpu;
      handOver.keyboard = board->display().keyboard;
      handOver.tablet = board->display().tablet;
    }

    std::optional<std::span<const uint8_t>> initrdSpan;
    if (initrd) initrdSpan = std::span<const uint8_t>(*initrd);
    const auto boot = board->boot(*kernel, initrdSpan, cmdline);
    entry = boot.entry;
    dtb = boot.dtb;
    base::logLine(base::format("giriş=0x%llx dtb=0x%llx", static_cast<unsigned long long>(entry),
                 static_cast<unsigned long long>(dtb)));
  } catch (const std::exception& e) {
    fail(run, ExitStatus::buildFailed, e.what());
  }

  // A suspend image of this same kernel, disk and command line, when HV_RESUME names one.
  SuspendService& suspend = session.suspend();
  suspend.removeStaleSuspendFolders();
  const auto resumeDir = davoz::LinuxSuspend::resumeDirectory(config.suspend, [](const std::string& p) {
    return ::access(p.c_str(), F_OK) == 0;
  });
  std::optional<davoz::SuspendImage> image;
  if (resumeDir) {
    image = suspend.loadResumeImage(*resumeDir);
  } else {
    suspend.reportUnresumable();
  }

  const auto& agentSerial = board->agentSerial();
  startGuestAgent(session.agentBridge(), config.agent, session.agentParts(), nullptr,
                  agentSerial ? agentSerial->port(davoz::VirtioSerialPCI::agentPortName) : nullptr);
  installAgentControl(session);
  if (auto listener = ControlFIFO::start(config.controlPipe, nullptr, board->display().keyboard, session.controlTargets())) {
    run.ownThread(std::move(listener));
  }
  // The pause owner finds the machine here, so the control pipe pauses a Linux guest too.
  run.setMachine(machine);
  suspend.setMachine(machine);
  // Pause requests of the control centre and the command-line supervisor reach a runner with or
  // without a window (the window's overlay asks for the same once it exists).
  runloop::DispatchQueue::main()->async([&session] { session.pause().installIPC(); });

  takeSIGTERM(run, board->disk());
  // No frame or key may reach the window before it has installed its callbacks.
  if (windowMode) session.front()->devicesReady();
  try {
    const davoz::HVMachine::Stop stop =
        image ? davoz::MachineSuspend(*machine).resume(
                    *resumeDir, *image, suspend.currentSuspendTopology(), INT64_MAX,
                    [&suspend, dir = *resumeDir, info = image->info] {
                      suspend.consumeSuspendImage(dir);
                      suspend.afterResume(info);
                    })
              : machine->run(entry, dtb, INT64_MAX, true);
    // The exit path stopped the machine: it ends the process, once this thread has returned.
    if (stop.kind == davoz::HVMachine::Stop::Kind::stopped) return;
    restoreTerminalAtExit();
    base::logLine(base::format("\n[guest durdu: %s]", stop.toString().c_str()));
    const bool orderly = stop.kind == davoz::HVMachine::Stop::Kind::poweroff ||
                         stop.kind == davoz::HVMachine::Stop::Kind::reset;
    run.exit(orderly ? ExitStatus::poweredOff : ExitStatus::guestStopped);
  } catch (const davoz::SuspendError& e) {
    restoreTerminalAtExit();
    base::logInfo(base::LogTag::suspend, "devam REDDEDİLDİ: " + e.description());
    run.exit(ExitStatus::resumeRefused);
  } catch (const std::exception& e) {
    fail(run, ExitStatus::runFailed, e.what());
  }
}

}  // namespace pivla
