// dravo: starts, stops and drives VMs from a terminal.
#include <iostream>
#include <string>
#include <vector>

#include "core/runner-control/VMNameReferenceFiles.h"
#include "dravo/Dispatch.h"

int main(int argc, char** argv) {
  // Renames and deletions in the default library also update the routes, shims and Dock copies.
  kelto::registerRunnerControlHooks();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return dravo::runTool(arguments, std::cout, std::cerr);
}
