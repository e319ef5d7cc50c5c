// An application's Info.plist as a bundle may carry it: read into a JSON value, written back as
// XML and read again, which must give the same value (compared as written, so that a NaN equals
// itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/workspace/PropertyListXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = workspace::propertyListValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const std::string xml = workspace::propertyListXML(*value);
  auto again = workspace::propertyListValue(xml);
  if (!again || workspace::propertyListXML(*again) != xml) std::abort();
  return 0;
}
