// pivla: the runner process. Runs exactly one virtual machine, or one of its tool and
// self-test modes. No mode returns to here: each ends the process with its status.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "networking/NetdProtocol.h"
#include "base/Log.h"
#include "pivla/settings/MachineSettings.h"
#include "pivla/ProcessExit.h"
#include "pivla/HeadlessFront.h"
#include "pivla/NetworkSetup.h"
#include "pivla/settings/RunnerConfig.h"
#include "pivla/RunnerState.h"
#include "pivla/WindowRoles.h"
#include "pivla/ToolModes.h"
#include "pivla/WindowFront.h"
#include "pivla/agent/AgentNetwork.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/control/LegacyDefaults.h"
#include "pivla/UEFIWindow.h"
#include "pivla/window/WindowMode.h"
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
    "  HV_VARS  HV_NET  HV_NET_MAC  HV_NET_FD  HV_VMNET  HV_NVME_QUEUES (1-15)  HV_SHARES\n"
    "  HV_SHUTDOWN_TIMEOUT (sn)  HV_GPU  HV_AGENT  HV_TRACE\n";

bool knownMode(const std::string& mode) {
  for (const char* m : {"uefi", "linux", "mkdisk", "gicinfo", "gic", "basic"}) {
    if (mode == m) return true;
  }
  return false;
}

// Reads and checks the settings once; a refused setting ends the process with status 2.
pivla::RunnerConfig readConfigOrExit(const std::map<std::string, std::string>& env,
                                     const pivla::RunnerConfig::Defaults& defaults,
                                     const davoz::MonitorSettings& monitor) {
  auto reading = pivla::readRunnerConfig(env, defaults, monitor);
  for (const auto& note : reading.notes) base::logLine(base::format("[%s]", note.c_str()));
  if (!reading.config) {
    base::logError(base::LogTag::none, base::format("HATA: %s", reading.refusal.c_str()));
    exitWith(2);
  }
  return std::move(*reading.config);
}

// Sets up the network for the modes that run a VM, into the board of `config`; ends the process
// when that fails. The caller keeps what it returns for the whole run.
pivla::KeptNetwork setUpNetworkOrExit(pivla::RunnerConfig& config) {
  pivla::KeptNetwork kept;
  const auto result = pivla::setUpNetwork(config.network, vmnetd::NetdProtocol::socketPath, kept,
                                          [](const std::string& line) { base::logLine(line); });
  if (result.exitStatus) exitWith(*result.exitStatus);
  // The choice is a value: the board's network and the status bar's take it.
  result.applyTo(config.board.network);
  result.applyTo(config.window.devices.network);
  return kept;
}

// Seconds between two lines of the frame-path counters (HV_PERF).
constexpr double kPerfInterval = 5.0;

// The reporter of the session's frame-path counters: released, and so joined, by the exit path.
void startPerfReporter(pivla::RunnerSession& session) {
  session.state().ownResource(std::shared_ptr<void>(session.perf().startReporter(kPerfInterval)));
}

// The front the settings ask for: the VM window (HV_WINDOW=1) or none.
std::unique_ptr<pivla::RunnerFront> frontFor(pivla::RunnerSession& session) {
  if (session.config().window.window) return std::make_unique<pivla::WindowFront>(session);
  return std::make_unique<pivla::HeadlessFront>(session);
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
  // The monitor's trace and tuning switches, read once: a run's machine and its frame-path
  // counters are made with them (RunnerConfig::monitor), the tool modes take them as they are.
  const davoz::MonitorSettings monitor = pivla::settings::readMonitorSettings(env);
  pivla::migrateLegacyDefaults();
  // A demonstration of the window replaces every mode: no network, no machine, and no shutdown
  // handling, so SIGTERM ends it as it ends any program.
  if (const auto demo = pivla::readUIDemoRequest(env)) {
    pivla::unblockSIGTERM();
    // Lives in this frame, which the demonstration never leaves: it ends the process.
    // Only the frame-path counters follow the settings; the rest stays at its defaults.
    pivla::RunnerConfig demoConfig;
    demoConfig.monitor.perf = monitor.perf;
    pivla::RunnerSession session("demo", args, std::move(demoConfig));
    startPerfReporter(session);
    pivla::runUIDemo(session, *demo);
  }

  const bool runsVM = mode == "uefi" || mode == "linux";
  if (runsVM) {
    auto defaults = mode == "linux" ? pivla::RunnerConfig::Defaults{512, 1} : pivla::RunnerConfig::Defaults{};
    defaults.hostMemoryMiB = kelto::hostPhysicalMemoryMB();
    defaults.linuxBoard = mode == "linux";
    pivla::RunnerConfig config = readConfigOrExit(env, defaults, monitor);
    pivla::KeptNetwork network = setUpNetworkOrExit(config);
    // The one session of the run; its run ends the process without leaving this scope.
    pivla::RunnerSession session(mode, args, std::move(config));
    startPerfReporter(session);
    session.keepNetwork(std::move(network));
    session.setAgentNetwork(std::make_shared<KeptNetworkForwards>(session.network()));
    session.setFront(frontFor(session));
    session.run();
  }
  // The tool modes end at once, with the counters' reporter running (they have no frames to time).
  davoz::HVPerf::Counters toolPerf(monitor.perf);
  const auto toolReporter = toolPerf.startReporter(kPerfInterval);
  pivla::unblockSIGTERM();
  if (mode == "gicinfo") exitWith(pivla::runGICInfo(monitor));
  if (mode == "mkdisk") exitWith(pivla::runMkdisk(args));
  if (mode == "gic") exitWith(pivla::runGICSelfTest(monitor));
  exitWith(pivla::runBasicSelfTest(monitor));
}
