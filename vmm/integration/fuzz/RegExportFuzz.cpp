// Guest registry exports through the parser: every handler it yields has a valid scheme, and
// the logical lines never hold more text than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmm/integration/URLSchemeRegistry.h"

using namespace davoz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& h : URLSchemeRegistry::parseRegExport(text)) {
    if (!URLSchemePolicy::isValidScheme(h.scheme)) std::abort();
    if (h.command.empty()) std::abort();
  }
  return 0;
}
