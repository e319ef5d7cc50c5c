#include "pivla/UEFIBoot.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "base/Log.h"
#include "pivla/BootFiles.h"
#include "pivla/ProcessExit.h"
#include "pivla/RunnerConsole.h"
#include "pivla/RunnerState.h"
#include "pivla/BridgeAgentLink.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/agent/AgentStartup.h"
#include "pivla/control/ControlFIFO.h"
#include "pivla/control/HostPower.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/SuspendResume.h"
#include "platform/hypervisor/ExceptionEntry.h"
#include "platform/runloop/DispatchQueue.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MachineSuspend.h"
#include "vmm/snapshot/SuspendError.h"
#include "pivla/window/WindowMode.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/machine/PL011.h"

namespace pivla {

namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

[[noreturn]] void refuse(RunnerState& run, const std::string& line) {
  base::logError(base::LogTag::none, base::format("HATA: %s", line.c_str()));
  run.exit(2);
}

}  // namespace

void holdFirmwareFrameForResume(const davoz::UEFIBoard& board) {
  if (board.vdisplay() && board.ramfb()) board.ramfb()->setPaused(true);
}

void bootUEFIGuest(RunnerSession& session, const std::vector<std::string>& args, const RunnerConfig& config) {
  RunnerState& run = session.state();
  // The vCPUs need the engine's exception entry, found by running a probe engine once; it runs
  // beside the reading of the images instead of after it, and is waited for before any exit.
  auto locating = std::async(std::launch::async, [] { hypervisor::ExceptionEntry::get(); });
  // 1-2. Firmware files, RAM and vCPUs.
  // Each image is read once: the checks hand their bytes on to the board.
  davoz::UEFIFirmware::Images images;
  const std::string code = args.size() > 0 ? args[0] : defaultUEFICode;
  std::string vars = args.size() > 1 ? args[1] : defaultUEFIVars;
  const auto& hvVars = config.varsPath;
  std::shared_ptr<void> varsLock;
  const std::optional<std::string> refusal = [&]() -> std::optional<std::string> {
    if (auto why = firmwareProblem(code, davoz::VirtMap::flashSize, &images.code)) {
      return "UEFI ürün yazılımı kullanılamaz: " + code + ": " + *why;
    }
    // The store saved at exit: what is there must be a store, or it would be overwritten.
    if (hvVars) {
      if (auto why = varStoreProblem(*hvVars, davoz::VirtMap::flashSize, &images.vars)) {
        return "HV_VARS kullanılamaz: " + *hvVars + ": " + *why;
      }
      if (auto why = holdVarStore(*hvVars, &varsLock)) return "HV_VARS kullanılamaz: " + *hvVars + ": " + *why;
    }
    if (hvVars && fileExists(*hvVars)) {
      vars = *hvVars;
    } else if (auto why = varStoreProblem(vars, davoz::VirtMap::flashSize, &images.vars)) {
      return "UEFI değişken deposu kullanılamaz: " + vars + ": " + *why;
    }
    return std::nullopt;
  }();
  locating.wait();
  if (refusal) refuse(run, *refusal);
  if (varsLock) run.ownResource(std::move(varsLock));
  if (!images.vars) {
    base::logLine(base::format("[UEFI değişken deposu yok: %s; boş flaş ile başlanıyor]", vars.c_str()));
  }
  setExitSettings(run, hvVars, config.shutdownTimeoutSeconds);
  const int cpus = config.cpus;
  const davoz::BoardSpec& spec = config.board;
  const bool windowMode = spec.display.window;

  std::shared_ptr<davoz::HVMachine> machine;
  std::shared_ptr<const davoz::UEFIBoard> board;
  try {
    // 3. The machine, on this thread: it becomes vCPU 0.
    machine = davoz::HVMachine::create(davoz::VirtMap::ram, config.memoryMiB, true, cpus, config.monitor);
    base::logLine(base::format("vCPU sayısı: %d (GIC: %s)", machine->cpuCount(), machine->gicInfo().c_str()));

    // At a terminal, keys go to the firmware as typed: Enter as CR, Ctrl-C as a byte, no local
    // echo. The exit path puts the terminal back.
    makeTerminalRaw();

    // 4-6. The board, with its console UART, the window's display, keyboard, tablet and
    // framebuffer, and the USB controller the command-line tool types through even without a
    // window; then the console's input pump.
    auto built = davoz::prepareUEFI(machine, spec, davoz::UEFIFirmware{code, vars, "", std::move(images)}, run.frames(),
                                    &session.perf(), run.console().sink());
    run.ownThread(std::make_shared<OwnedThread>("console-in", [uart = built->console()](const OwnedThread::StopToken& stop) {
      pumpStdinToConsole(uart, 0.002, stop);
    }));
    BootHandOver& handOver = session.bootHandOver();
    if (windowMode) {
      handOver.display = built->window().gpu;
      handOver.keyboard = built->window().keyboard;
      handOver.tablet = built->window().tablet;
      handOver.ramfb = built->ramfb();
    }
    handOver.usb = built->usb();
    // Firmware frames reach the window through the resume health check, which notes one shown
    // while the paravirtual display's driver had taken the screen.
    if (auto ramfb = built->ramfb()) ramfb->setFrameSink(ramfbForwarder(run, session.suspend().resumeCheck(), run.frames()));
    board = built;
    run.setBoard(board);
  } catch (const std::exception& e) {
    base::logError(base::LogTag::none, base::format("HATA: %s", e.what()));
    run.exit(2);
  }

  // 7. A suspend image to resume from.
  SuspendService& suspend = session.suspend();
  suspend.removeStaleSuspendFolders();
  std::optional<davoz::SuspendImage> image;
  const auto& resumeDir = config.suspend.resume;
  if (resumeDir && !resumeDir->empty()) {
    if (fileExists(*resumeDir + "/state.bin")) {
      image = suspend.loadResumeImage(*resumeDir);
    } else {
      suspend.reportUnresumable();
    }
  }

  // 8. The agent bridge.
  startGuestAgent(run, session.agentBridge(), config.agent, session.agentParts());
  installAgentControl(session);

  // 9. The control pipe, with the USB controller and, in window mode, the window's keyboard.
  const BootHandOver& devices = session.bootHandOver();
  if (auto listener = ControlFIFO::start(config.controlPipe, devices.usb, windowMode ? devices.keyboard : nullptr,
                                         session.controlTargets())) {
    run.ownThread(std::move(listener));
  }

  // 10.
  run.setMachine(machine);
  // 11-12.
  suspend.setMachine(machine);
  scheduleHostPowerObservers(session.hostPower(), machine, config.hostPower);
  // Pause requests of the control centre and the command-line supervisor reach a runner with or
  // without a window (the window's overlay asks for the same once it exists).
  runloop::DispatchQueue::main()->async([&session] { session.pause().installIPC(); });

  // 13.
  const davoz::UEFIEntry entry = board->entry();
  base::logLine(base::format("UEFI giriş=0x%" PRIx64 " dtb=0x%" PRIx64 "", entry.entry, entry.dtb));

  // 14. The window installs its callbacks before the guest can produce a frame.
  if (windowMode) session.front()->devicesReady();

  // 15-16.
  davoz::HVMachine::Stop stop;
  try {
    if (image) {
      holdFirmwareFrameForResume(*board);
      stop = davoz::MachineSuspend(*machine).resume(
          *resumeDir, *image, suspend.currentSuspendTopology(), INT64_MAX,
          [&suspend, dir = *resumeDir, info = image->info] {
            suspend.consumeSuspendImage(dir);
            suspend.afterResume(info);
          });
    } else {
      stop = machine->run(entry.entry, entry.dtb, windowMode ? INT64_MAX : headlessExitLimit, true);
    }
  } catch (const davoz::SuspendError& e) {
    base::logInfo(base::LogTag::suspend, base::format("devam REDDEDİLDİ: %s", e.description().c_str()));
    run.exit(4);
  } catch (const std::exception& e) {
    base::logError(base::LogTag::none, base::format("HATA: %s", e.what()));
    run.exit(2);
  }
  // The exit path stopped the machine: it ends the process, once this thread has returned.
  if (stop.kind == davoz::HVMachine::Stop::Kind::stopped) return;
  base::logLine(base::format("\n[uefi durdu: %s]", stop.toString().c_str()));
  finishAndExit(run, stop.kind == davoz::HVMachine::Stop::Kind::reset ? 10 : 0);
}

}  // namespace pivla
