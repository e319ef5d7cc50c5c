// The helper's command line, one argument a line, as the process that starts it hands it over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "helpers/netd/NetdSettings.h"

using namespace keltonetd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size() && args.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ParsedCommandLine parsed = parseCommandLine(args);
  // An unknown argument is one of those handed in.
  if (parsed.outcome == ParsedCommandLine::Outcome::unknownArgument) {
    bool found = false;
    for (const auto& a : args) found = found || a == parsed.unknown;
    if (!found) std::abort();
  }
  for (const auto& a : args) {
    (void)parseSignedDecimal(a);
    (void)parsePort(a);
  }
  return 0;
}
