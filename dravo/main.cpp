// dravo: starts, stops and drives VMs from a terminal.
#include <iostream>
#include <string>
#include <vector>

#include "dravo/Dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return dravo::runTool(arguments, std::cout, std::cerr);
}
