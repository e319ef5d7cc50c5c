#include "vmm/machine/DeviceRecord.h"

namespace davoz::DeviceRecordList {

std::vector<DeviceRecord> ofKind(std::span<const DeviceRecord> records, DeviceRecord::Kind kind) {
  std::vector<DeviceRecord> out;
  for (const auto& r : records) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

std::optional<DeviceRecord> first(std::span<const DeviceRecord> records, DeviceRecord::Kind kind) {
  for (const auto& r : records) {
    if (r.kind == kind) return r;
  }
  return std::nullopt;
}

std::vector<MMIOTransport> virtioTransports(std::span<const DeviceRecord> records) {
  std::vector<MMIOTransport> out;
  for (const auto& r : ofKind(records, DeviceRecord::Kind::virtioMMIO)) out.push_back({r.base, r.spi.value_or(0)});
  return out;
}

}  // namespace davoz::DeviceRecordList
