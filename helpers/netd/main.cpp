// kelto-netd: gives runners their vmnet network over a local socket (see NetdDaemon.h).
#include <string>
#include <vector>

#include "helpers/netd/NetdDaemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return keltonetd::runNetd(args);
}
