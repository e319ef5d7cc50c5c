// The tool's command line, one argument a line: a malformed one is a usage error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cli/CLIError.h"
#include "core/cli/CLISpec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.size() && args.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  kelto::CLIInvocation inv;
  try {
    inv = kelto::CLISpec::parse(args);
  } catch (const kelto::CLIError&) {
    return 0;
  }
  // A command line that was taken carries at least the command's required arguments.
  const kelto::CLICommandSpec* spec = kelto::CLISpec::spec(inv.command);
  if (spec && !inv.help && static_cast<int>(inv.args.size()) < spec->minArgs) std::abort();
  for (const auto& [name, value] : inv.values) {
    try {
      (void)inv.seconds(name, 0);
    } catch (const kelto::CLIError&) {
    }
  }
  return 0;
}
