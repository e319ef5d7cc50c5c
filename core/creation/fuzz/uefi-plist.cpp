// Fuzzes the XML property list reader used for other products' VM packages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pl = base::PropertyList::parseXML(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (pl) {
    if (const auto* system = pl->value("System")) (void)system->value("Architecture");
  }
  return 0;
}
