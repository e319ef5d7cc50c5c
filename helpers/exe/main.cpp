// kelto-exe: the Windows-program opener's command line (see ExeCommandLine.h).
#include <unistd.h>

#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "helpers/exe/ExeCommandLine.h"
#include "helpers/exe/ExeHandlerBundle.h"

namespace {

std::optional<std::string> ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, size_t(n));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  keltoexe::CommandEnvironment env{
      std::cout, std::cerr,
      std::make_shared<keltoexe::ExeHandlerBundle>(workspace::ApplicationRegistry::shared()),
      ownExecutable};
  if (auto status = keltoexe::runCommandLine(args, env)) return *status;
  // The opener application is not part of this program yet: say how to use the commands.
  std::cerr << keltoexe::kUsage << std::flush;
  return 2;
}
