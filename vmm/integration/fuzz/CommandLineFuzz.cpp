// Windows command lines through the splitter, the URL expansion and the component test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmm/integration/URLSchemePolicy.h"
#include "vmm/integration/URLSchemeRoutingTable.h"
#include "vmm/integration/WindowsCommandLine.h"

using namespace davoz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  size_t total = 0;
  for (const auto& w : WindowsCommandLine::split(line)) total += w.size();
  if (total > line.size()) std::abort();
  if (auto e = WindowsCommandLine::expand(line, "zoommtg:x")) {
    if (e->first.empty()) std::abort();
  }
  URLSchemePolicy::isWindowsComponent(line);
  URLSchemeRoute route("zoommtg", "W", line, std::nullopt, true);
  (void)route.title();
  URLSchemeRoutingTable table({route});
  (void)table.route(line);
  return 0;
}
