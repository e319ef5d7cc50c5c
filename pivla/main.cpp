// pivla: the runner process. Runs exactly one virtual machine, or one of its tool and
// self-test modes.
#include <cstdio>
#include <string>
#include <vector>

#include "pivla/LinuxBootMode.h"
#include "pivla/ToolModes.h"
#include "vmm/display/HVPerf.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "basic";
  std::vector<std::string> args(argv + (argc > 1 ? 2 : 1), argv + argc);
  davoz::HVPerf::startReporter(5.0);
  int status;
  if (mode == "linux") {
    pivla::bootLinuxGuest(args);
  } else if (mode == "gicinfo") {
    status = pivla::runGICInfo();
  } else if (mode == "mkdisk") {
    status = pivla::runMkdisk(args);
  } else if (mode == "gic") {
    status = pivla::runGICSelfTest();
  } else {
    status = pivla::runBasicSelfTest();
  }
  std::fflush(stdout);
  return status;
}
