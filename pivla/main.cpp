// pivla: the runner process. Runs exactly one virtual machine, or one of its tool and
// self-test modes. No mode returns to here: each ends the process with its status.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "networking/NetdProtocol.h"
#include "base/Log.h"
#include "pivla/ExitPath.h"
#include "pivla/LinuxBootMode.h"
#include "pivla/LinuxWindow.h"
#include "pivla/NetworkSetup.h"
#include "pivla/RunnerConfig.h"
#include "pivla/RunnerState.h"
#include "pivla/RunnerWiring.h"
#include "pivla/ToolModes.h"
#include "pivla/UEFIBoot.h"
#include "pivla/agent/AgentNetwork.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/control/LegacyDefaults.h"
#include "pivla/control/NativeDisplay.h"
#include "pivla/control/WindowControl.h"
#include "platform/runloop/Timer.h"
#include "pivla/UEFIWindow.h"
#include "pivla/window/WindowMode.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/machine/HVPerf.h"
#include "vmm/machine/MonitorSettings.h"

namespace {

// A NAT forward to the guest's port 3389 lets the agent turn remote desktop on.
class KeptNetworkForwards final : public pivla::AgentNetwork {
 public:
  explicit KeptNetworkForwards(const pivla::KeptNetwork& network) : network_(network) {}
  bool remoteDesktopForwarded() const override { return pivla::forwardsRemoteDesktop(network_); }

 private:
  const pivla::KeptNetwork& network_;
};

[[noreturn]] void exitWith(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

// The modes and the settings a user gives, for --help and a mistyped mode.
constexpr const char* kUsage =
    "kullanım: pivla <kip> [argümanlar]\n"
    "kipler:\n"
    "  uefi [ürün yazılımı kodu] [değişken deposu]   UEFI ürün yazılımıyla makine çalıştırır\n"
    "  linux <ARM64 Image> [initrd] [cmdline]       Linux çekirdeğini doğrudan başlatır\n"
    "  mkdisk <yol> [GB]                            seyrek disk imajı oluşturur\n"
    "  gicinfo                                      GIC bilgisini yazar\n"
    "  gic                                          GIC öz sınaması\n"
    "  basic                                        temel öz sınama (kip verilmezse)\n"
    "ayarlar (ortam değişkenleri):\n"
    "  HV_MEM (MiB)  HV_CPUS (1-8)  HV_DISK  HV_DISK_GB  HV_DISK_RO  HV_ISO  HV_ISO2  HV_ISO_BUS\n"
    "  HV_VARS  HV_NET  HV_NET_MAC  HV_NET_FD  HV_VMNET  HV_NVME_QUEUES (1-16)  HV_SHARES\n"
    "  HV_SHUTDOWN_TIMEOUT (sn)  HV_GPU  HV_AGENT  HV_TRACE\n";

bool knownMode(const std::string& mode) {
  for (const char* m : {"uefi", "linux", "mkdisk", "gicinfo", "gic", "basic"}) {
    if (mode == m) return true;
  }
  return false;
}

// Reads and checks the settings once; a refused setting ends the process with status 2.
pivla::RunnerConfig readConfigOrExit(const std::map<std::string, std::string>& env,
                                     const pivla::RunnerConfig::Defaults& defaults) {
  auto reading = pivla::readRunnerConfig(env, defaults);
  for (const auto& note : reading.notes) base::logLine(base::format("[%s]", note.c_str()));
  if (!reading.config) {
    base::logError(base::LogTag::none, base::format("HATA: %s", reading.refusal.c_str()));
    exitWith(2);
  }
  return std::move(*reading.config);
}

// Sets up the network for the modes that run a VM, into the board of `config`; ends the process
// when that fails.
const pivla::KeptNetwork& setUpNetworkOrExit(pivla::RunnerConfig& config) {
  pivla::KeptNetwork kept;
  const auto before = config.environment;
  const auto result = pivla::setUpNetwork(config.environment, vmnetd::NetdProtocol::socketPath, kept,
                                          [](const std::string& line) { base::logLine(line); });
  if (result.exitStatus) exitWith(*result.exitStatus);
  result.applyTo(config.board.network);
  result.applyTo(config.window.devices.network);
  // The children and the runner's own readers of the variables see the frame socket too (and
  // lose HV_VMNET), as the board does.
  result.applyTo(config.environment);
  pivla::applyEnvironment(before, config.environment);
  // Kept for the whole run: closing the helper session tears the interface down.
  static pivla::KeptNetwork keptForRun;
  keptForRun = std::move(kept);
  return keptForRun;
}

// A VM run without a window: the machine is built and run on a boot thread (which becomes
// vCPU 0) while the main thread serves the main queue, where the control pipe's pause and window
// commands, the notification observers and the timers run. Neither returns: the run ends the
// process through its exit path.
[[noreturn]] void runServingMainQueue(std::function<void()> boot) {
  pivla::ownBootThread(std::make_shared<pivla::OwnedThread>(
      "boot", [boot = std::move(boot)](const pivla::OwnedThread::StopToken&) { boot(); }));
  for (;;) runloop::RunLoop::main().run();
}

// Runs the session's machine with or without a window; never returns.
[[noreturn]] void runVM(pivla::RunnerSession& session) {
  const auto& env = session.config().environment;
  if (session.mode() == "uefi") {
    const pivla::WindowControl* window = session.windowControl();
    pivla::applyNativeDisplaySize(session.config().board.gpu, window ? window->hostMainScreenPixelSize() : std::nullopt);
    pivla::installSIGTERMHandler(session.pause());
    if (session.config().window.window) pivla::runUEFIWithWindow(session);
    pivla::installWithoutWindow(session, env);
    runServingMainQueue([&session] { pivla::bootUEFIGuest(session, session.args(), session.config()); });
  }
  // The Linux mode takes SIGTERM on a thread of its own.
  if (session.config().window.window) pivla::runLinuxWithWindow(session);
  pivla::installWithoutWindow(session, env);
  runServingMainQueue([&session] { pivla::bootLinuxGuest(session, session.args(), session.config()); });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that no thread but the handler's ever takes SIGTERM.
  pivla::blockSIGTERM();
  const std::string mode = argc > 1 ? argv[1] : "basic";
  if (mode == "--help" || mode == "-h" || mode == "help") {
    std::fputs(kUsage, stdout);
    exitWith(0);
  }
  if (!knownMode(mode)) {
    std::fprintf(stderr, "pivla: bilinmeyen kip: %s\n%s", mode.c_str(), kUsage);
    exitWith(64);
  }
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
  // The settings are read here once; nothing below reads the process environment.
  const std::map<std::string, std::string> env = pivla::processEnvironment();
  // The monitor's trace and tuning switches, for every mode that runs a machine.
  davoz::MonitorSettings::install(davoz::MonitorSettings::fromEnvironment(env));
  // Released, and so joined, by the exit path.
  pivla::ownRunnerResource(std::shared_ptr<void>(davoz::HVPerf::startReporter(5.0)));
  pivla::migrateLegacyDefaults();
  // A demonstration of the window replaces every mode: no network, no machine, and no shutdown
  // handling, so SIGTERM ends it as it ends any program.
  if (const auto demo = pivla::readUIDemoRequest(env)) {
    pivla::unblockSIGTERM();
    static pivla::RunnerSession session("demo", args, pivla::RunnerConfig{});
    pivla::runUIDemo(session, *demo);
  }

  const bool runsVM = mode == "uefi" || mode == "linux";
  if (runsVM) {
    pivla::RunnerConfig config = readConfigOrExit(env, mode == "linux" ? pivla::RunnerConfig::Defaults{512, 1}
                                                                       : pivla::RunnerConfig::Defaults{4096, 2});
    const pivla::KeptNetwork& network = setUpNetworkOrExit(config);
    // The one session of the run; every mode ends the process without leaving this scope.
    static pivla::RunnerSession session(mode, args, std::move(config));
    session.setAgentNetwork(std::make_shared<KeptNetworkForwards>(network));
    runVM(session);
  }
  // The tool modes end at once.
  pivla::unblockSIGTERM();
  if (mode == "gicinfo") exitWith(pivla::runGICInfo());
  if (mode == "mkdisk") exitWith(pivla::runMkdisk(args));
  if (mode == "gic") exitWith(pivla::runGICSelfTest());
  exitWith(pivla::runBasicSelfTest());
}
