// pivla: the runner process. Runs exactly one virtual machine, or one of its tool and
// self-test modes. No mode returns to here: each ends the process with its status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "networking/NetdProtocol.h"
#include "pivla/ExitPath.h"
#include "pivla/LinuxBootMode.h"
#include "pivla/NetworkSetup.h"
#include "pivla/ToolModes.h"
#include "pivla/UEFIBoot.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/display/HVPerf.h"

namespace {

[[noreturn]] void exitWith(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

// Sets up the network for the modes that run a VM; ends the process when that fails.
void setUpNetworkOrExit() {
  pivla::Env before = davoz::processEnvironment();
  pivla::Env env = before;
  pivla::KeptNetwork kept;
  auto status = pivla::setUpNetwork(env, vmnetd::NetdProtocol::socketPath, kept,
                                    [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (status) exitWith(*status);
  pivla::applyEnvironment(before, env);
  // Kept for the whole run: closing the helper session tears the interface down.
  static pivla::KeptNetwork keptForRun;
  keptForRun = std::move(kept);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that no thread but the handler's ever takes SIGTERM.
  pivla::blockSIGTERM();
  const std::string mode = argc > 1 ? argv[1] : "basic";
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
  davoz::HVPerf::startReporter(5.0);

  const bool runsVM = mode == "uefi" || mode == "linux";
  if (runsVM) setUpNetworkOrExit();

  if (mode == "uefi") {
    pivla::installSIGTERMHandler();
    pivla::bootUEFIGuest(args);
  }
  // The Linux mode takes SIGTERM on a thread of its own; the tool modes end at once.
  if (mode == "linux") pivla::bootLinuxGuest(args);
  pivla::unblockSIGTERM();
  if (mode == "gicinfo") exitWith(pivla::runGICInfo());
  if (mode == "mkdisk") exitWith(pivla::runMkdisk(args));
  if (mode == "gic") exitWith(pivla::runGICSelfTest());
  exitWith(pivla::runBasicSelfTest());
}
